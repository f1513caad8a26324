/*
 * Keeps a user's recording plan, the device slots and the weekly schedule of each channel, in
 * recordplan.db of the user's folder, with a copy of both in memory. Binding a folder empties the
 * two maps and opens the database; readAllDevices and LoadTimes must then be called to fill them.
 * A write takes m_writeMutex, commits under m_dbMutex and changes the map only after the commit,
 * so memory never runs ahead of the file. Getters answer from memory or from the database, as
 * their mode asks. m_writeMutex is taken before the other mutexes, and a map's mutex is never held
 * together with m_dbMutex.
 */
#include "data/record_plan_manager.h"

#include <sqlite3.h>

#include <QDebug>
#include <QDir>
#include <cstring>

#include "common/debug_log.h"
#include "common/lifecycle.h"
#include "common/logic_message.h"
#include "common/private_files.h"
#include "common/records.h"
#include "common/text_utils.h"
#include "common/write_log_thread.h"
#include "data/damaged_file.h"
#include "data/data_center.h"
#include "data/password_cipher.h"
#include "data/settings_file.h"

// Rows are read by position from "SELECT *", so a column moved or inserted here shifts each
// SlotColumn value after it. A file that already has the table keeps its layout, because the
// CREATE then fails and changes nothing.
const char CRecordPlanManager::kCreateDevicesSql[] =
    "CREATE TABLE Devices (ID INTEGER PRIMARY KEY AUTOINCREMENT,DeviceID  INTEGER NOT NULL,Name VARCHAR(64) NOT "
    "NULL,Address VARCHAR(64),Port INTEGER NOT NULL,CloudID VARCHAR(64),MAC VARCHAR(32),UserName VARCHAR(64) NOT "
    "NULL,Password VARCHAR(64),RecordChannel INTEGER NOT NULL,ChannelName VARCHAR(64),StreamType "
    "INTEGER,DeviceType INTEGER,LoginType INTEGER NOT NULL,VendorType INTEGER,RecordLen INTEGER,AlarmRecordLen "
    "INTEGER)";
// One row is one weekday of one channel, its six periods laid flat as triples of type, start and
// end. No unique key covers DeviceID, Channel and WeekDay; that a day has one row rests on
// WriteDayLocked looking before it inserts.
const char CRecordPlanManager::kCreateTimeSql[] =
    "CREATE TABLE Time (ID INTEGER PRIMARY KEY AUTOINCREMENT,DeviceID  INTEGER NOT NULL,Channel  INTEGER NOT "
    "NULL,WeekDay INTEGER NOT NULL,PeriodNum INTEGER NOT NULL,RecordType_0 INTEGER NOT NULL,StartTime_0 INTEGER NOT "
    "NULL,EndTime_0 INTEGER NOT NULL,RecordType_1 INTEGER NOT NULL,StartTime_1 INTEGER NOT NULL,EndTime_1 INTEGER "
    "NOT NULL,RecordType_2 INTEGER NOT NULL,StartTime_2 INTEGER NOT NULL,EndTime_2 INTEGER NOT NULL,RecordType_3 "
    "INTEGER NOT NULL,StartTime_3 INTEGER NOT NULL,EndTime_3 INTEGER NOT NULL,RecordType_4 INTEGER NOT "
    "NULL,StartTime_4 INTEGER NOT NULL,EndTime_4 INTEGER NOT NULL,RecordType_5 INTEGER NOT NULL,StartTime_5 INTEGER "
    "NOT NULL,EndTime_5 INTEGER NOT NULL)";

namespace {

tavro::LazySingleton<CRecordPlanManager> g_instance;

// Slot ids run from 1 to this number. The refusal and load messages spell the range out as 1-36,
// so they must change together with it.
constexpr int32_t kSlotCount = TAVRO_RECORD_PLAN_SLOTS;
// Weekdays are stored as 0 to 6, the same number that indexes RecordPlanTime::Days.
constexpr int32_t kDays = 7;
// Fixed by the table: four leading values and six triples make the 22 parameters of the day
// statements (4 + 3 * 6).
constexpr int32_t kPeriods = 6;
// The stored form of a full 63-byte password: 64 bytes, 128 digits.
constexpr size_t kCipherTextSize = 256;

// Slot statements. Insert and update bind the same values: ?1 ID, then the columns in table order.
const char kSelectSlotSql[] = "SELECT * FROM Devices where ID=?1";
// ID is given explicitly although the column is AUTOINCREMENT, so the row takes the slot number
// that was bound and not the next free one.
const char kInsertSlotSql[] =
    "INSERT INTO Devices (ID,DeviceID,Name,Address,Port,CloudID,MAC,UserName,Password,RecordChannel,ChannelName,"
    "StreamType,DeviceType,LoginType,VendorType,RecordLen,AlarmRecordLen) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)";
// The numbered parameters let DeviceID and RecordChannel stand out of order here and still take
// the values BindSlot binds as ?2 and ?10. Both are overwritten too, so a slot can pass to another
// device or channel.
const char kUpdateSlotSql[] =
    "UPDATE Devices SET Name=?3,Address=?4,Port=?5,CloudID=?6,MAC=?7,UserName=?8,Password=?9,ChannelName=?11,"
    "StreamType=?12,DeviceType=?13,LoginType=?14,VendorType=?15,RecordLen=?16,AlarmRecordLen=?17,DeviceID=?2,"
    "RecordChannel=?10 WHERE ID=?1";
const char kSelectAllSlotsSql[] = "SELECT * FROM Devices";
const char kSelectSlotsOfDeviceSql[] = "SELECT * FROM Devices WHERE DeviceID=?1";
// With several slots on the same channel, ORDER BY makes the first row the one with the lowest
// slot number, which is the one GetSlot returns.
const char kSelectSlotOfChannelSql[] = "SELECT * FROM Devices WHERE DeviceID=?1 AND RecordChannel=?2 ORDER BY ID";

// Schedule statements: ?1 DeviceID, ?2 Channel, ?3 WeekDay, ?4 PeriodNum, then RecordType, StartTime
// and EndTime of the six periods from ?5 on. The update binds the same numbers.
const char kSelectDaySql[] = "SELECT * FROM Time WHERE DeviceID=?1 AND Channel=?2 AND WeekDay=?3";
const char kInsertDaySql[] =
    "INSERT INTO Time (DeviceID,Channel,WeekDay, PeriodNum, RecordType_0,StartTime_0,EndTime_0,RecordType_1,"
    "StartTime_1,EndTime_1,RecordType_2,StartTime_2,EndTime_2,RecordType_3,StartTime_3,EndTime_3,RecordType_4,"
    "StartTime_4,EndTime_4,RecordType_5,StartTime_5,EndTime_5) VALUES(?1,?2,?3,?4, ?5,?6, ?7,?8,?9,?10,?11,?12,"
    "?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)";
// The key values appear only in the WHERE clause: an update never moves a day to another channel
// or weekday.
const char kUpdateDaySql[] =
    "UPDATE Time SET PeriodNum=?4, RecordType_0=?5,StartTime_0=?6,EndTime_0=?7,RecordType_1=?8,StartTime_1=?9,"
    "EndTime_1=?10,RecordType_2=?11,StartTime_2=?12,EndTime_2=?13,RecordType_3=?14,StartTime_3=?15,EndTime_3=?16,"
    "RecordType_4=?17,StartTime_4=?18,EndTime_4=?19,RecordType_5=?20,StartTime_5=?21,EndTime_5=?22 WHERE "
    "DeviceID=?1 AND Channel=?2 AND WeekDay=?3";
// Removes the whole week of the channel; there is no statement that removes a single day.
const char kDeleteTimesSql[] = "DELETE From Time WHERE DeviceID=?1 AND Channel=?2";
const char kSelectAllTimesSql[] = "SELECT * FROM Time";
// Rows come in the order they were inserted, so should a weekday have two rows, ReadScheduleLocked
// ends with the later one.
const char kSelectScheduleSql[] = "SELECT * FROM Time WHERE DeviceID=?1 AND Channel=?2 ORDER BY ID";

// Column positions of a Devices row ("SELECT *"): the order of the CREATE statement.
enum SlotColumn {
    // Result columns count from 0 while bound parameters count from 1: Name is read at column 2
    // but bound as ?3.
    kColId = 0,
    kColDeviceId,
    kColName,
    kColAddress,
    kColPort,
    kColCloudId,
    kColMac,
    kColUserName,
    kColPassword,
    kColRecordChannel,
    kColChannelName,
    kColStreamType,
    kColDeviceType,
    kColLoginType,
    kColVendorType,
    kColRecordLen,
    kColAlarmRecordLen,
};

// Column positions of a Time row; period n at kColFirstPeriod + 3n.
enum TimeColumn { kColTimeDeviceId = 1, kColTimeChannel, kColWeekDay, kColPeriodNum, kColFirstPeriod };

void Log(const QString &line) { CWriteLogThread::Log(line); }

// True when a zero byte lies inside the array. In a field of 4 bytes "abc" passes, while "abcd"
// fills it and fails, since reading it as a C string would run past its end.
template <size_t N>
bool IsTerminated(const char (&field)[N]) {
    return std::memchr(field, 0, N) != nullptr;
}

// The text of a host field, read no further than the field, written terminated (cut on a character
// boundary when it filled the field) into a zeroed field of the stored record.
template <size_t N>
void CopyBounded(char (&to)[N], const char (&from)[N]) {
    // One byte longer than the field, so that a text of N bytes without a terminator still gets
    // one before CopyTextField reads it.
    char text[N + 1];
    const size_t length = strnlen(from, N);
    std::memcpy(text, from, length);
    text[length] = '\0';
    std::memset(to, 0, N);
    CopyTextField(to, N, text);
}

// Writes the text in the local 8-bit encoding. The field is zeroed first, so nothing of a longer
// earlier text stays behind the new one.
template <size_t N>
void SetField(char (&field)[N], const QString &text) {
    std::memset(field, 0, N);
    QStringToLocalField(text, field, N);
}

// The field's size goes along with the pointer, so the conversion knows where the array ends.
template <size_t N>
QString FieldText(const char (&field)[N]) {
    return LocalToQString(field, N);
}

// The slot as it is stored: every text terminated inside its field and zero after it.
RecordPlanDevice StoredForm(const RecordPlanDevice &slot) {
    RecordPlanDevice s;
    // Zeroing the whole record also clears its padding, so no leftover stack bytes travel with the
    // copies made of it.
    std::memset(&s, 0, sizeof s);
    s.ID = slot.ID;
    s.DeviceID = slot.DeviceID;
    CopyBounded(s.Name, slot.Name);
    CopyBounded(s.Address, slot.Address);
    s.Port = slot.Port;
    CopyBounded(s.CloudID, slot.CloudID);
    CopyBounded(s.MAC, slot.MAC);
    CopyBounded(s.UserName, slot.UserName);
    CopyBounded(s.Password, slot.Password);
    s.RecordChannel = slot.RecordChannel;
    CopyBounded(s.ChannelName, slot.ChannelName);
    s.StreamType = slot.StreamType;
    s.DeviceType = slot.DeviceType;
    s.LoginType = slot.LoginType;
    s.VendorType = slot.VendorType;
    s.RecordLen = slot.RecordLen;
    s.AlarmRecordLen = slot.AlarmRecordLen;
    return s;
}

// Why a host slot is refused, or null. The login texts must be whole: a cut address, user name or
// password would log in somewhere else or not at all.
const char *SlotRefusal(const RecordPlanDevice &slot) {
    // Ids start at 1, so a record that was zeroed and never given a slot is refused here. It also
    // leaves 0 free for GetSlot to mean "none".
    if (slot.ID < 1 || slot.ID > kSlotCount) return "slot id outside 1-36";
    // Name and ChannelName are left out on purpose of the check: they take no part in the login,
    // and StoredForm cuts them to fit.
    if (!IsTerminated(slot.Address) || !IsTerminated(slot.CloudID) || !IsTerminated(slot.MAC) ||
        !IsTerminated(slot.UserName) || !IsTerminated(slot.Password))
        return "a login text fills its field without a terminator";
    return nullptr;
}

// Serves both the insert and the update, which share their numbering. The password comes in as
// `cipher`; s.Password itself is never bound. The first bind that fails ends the chain and the
// result is false, so callers execute the statement only with all 17 values in place.
bool BindSlot(tavro::SqliteStatement &stmt, const RecordPlanDevice &s, const char *cipher) {
    return stmt.BindInt(1, s.ID) && stmt.BindInt(2, s.DeviceID) && stmt.BindText(3, FieldText(s.Name)) &&
           stmt.BindText(4, FieldText(s.Address)) && stmt.BindInt(5, s.Port) &&
           stmt.BindText(6, FieldText(s.CloudID)) && stmt.BindText(7, FieldText(s.MAC)) &&
           stmt.BindText(8, FieldText(s.UserName)) && stmt.BindUtf8(9, QByteArray(cipher)) &&
           stmt.BindInt(10, s.RecordChannel) && stmt.BindText(11, FieldText(s.ChannelName)) &&
           stmt.BindInt(12, s.StreamType) && stmt.BindInt(13, s.DeviceType) && stmt.BindInt(14, s.LoginType) &&
           stmt.BindInt(15, s.VendorType) && stmt.BindInt(16, s.RecordLen) && stmt.BindInt(17, s.AlarmRecordLen);
}

// A Devices row as a record; `passwordOk` tells whether the stored password could be deciphered
// (it is left empty when not).
RecordPlanDevice SlotFromRow(const tavro::SqliteStatement &stmt, bool *passwordOk) {
    RecordPlanDevice s;
    std::memset(&s, 0, sizeof s);
    s.ID = stmt.ColumnInt(kColId);
    s.DeviceID = stmt.ColumnInt(kColDeviceId);
    SetField(s.Name, stmt.ColumnText(kColName));
    SetField(s.Address, stmt.ColumnText(kColAddress));
    s.Port = stmt.ColumnInt(kColPort);
    SetField(s.CloudID, stmt.ColumnText(kColCloudId));
    SetField(s.MAC, stmt.ColumnText(kColMac));
    SetField(s.UserName, stmt.ColumnText(kColUserName));
    // The whole stored text is deciphered, so every password that fits the field survives.
    const QByteArray cipher = stmt.ColumnUtf8(kColPassword);
    *passwordOk = DecryptPassword(cipher.constData(), s.Password, sizeof s.Password, 1) == 1;
    if (!*passwordOk) std::memset(s.Password, 0, sizeof s.Password);
    s.RecordChannel = stmt.ColumnInt(kColRecordChannel);
    SetField(s.ChannelName, stmt.ColumnText(kColChannelName));
    s.StreamType = stmt.ColumnInt(kColStreamType);
    s.DeviceType = stmt.ColumnInt(kColDeviceType);
    s.LoginType = stmt.ColumnInt(kColLoginType);
    s.VendorType = stmt.ColumnInt(kColVendorType);
    s.RecordLen = stmt.ColumnInt(kColRecordLen);
    s.AlarmRecordLen = stmt.ColumnInt(kColAlarmRecordLen);
    return s;
}

// Fills one day from the current row; period n starts at column 5 + 3n, so period 2 is read from
// columns 11, 12 and 13. All six periods are read whatever PeriodNum says. The row's weekday is
// not looked at: the caller picks the day and must have checked its range.
void DayFromRow(const tavro::SqliteStatement &stmt, RecordPlanDay *day) {
    day->PeriodNum = stmt.ColumnInt(kColPeriodNum);
    for (int n = 0; n < kPeriods; ++n) {
        day->Periods[n].RecordType = stmt.ColumnInt(kColFirstPeriod + 3 * n);
        day->Periods[n].StartTime = stmt.ColumnInt(kColFirstPeriod + 3 * n + 1);
        day->Periods[n].EndTime = stmt.ColumnInt(kColFirstPeriod + 3 * n + 2);
    }
}

// Parameter numbers equal the Time column numbers, because the unbound ID is column 0 and DeviceID
// is both column 1 and ?1. weekDay indexes Days without a check, so callers must pass 0 to 6.
bool BindDay(tavro::SqliteStatement &stmt, const RecordPlanTime &schedule, int32_t weekDay) {
    const RecordPlanDay &day = schedule.Days[weekDay];
    bool ok = stmt.BindInt(1, schedule.DeviceID) && stmt.BindInt(2, schedule.Channel) && stmt.BindInt(3, weekDay) &&
              stmt.BindInt(4, day.PeriodNum);
    // Period 0 goes to ?5, ?6 and ?7, period 5 to ?20, ?21 and ?22. A failed bind stops the loop
    // through `ok`.
    for (int n = 0; ok && n < kPeriods; ++n) {
        ok = stmt.BindInt(5 + 3 * n, day.Periods[n].RecordType) && stmt.BindInt(6 + 3 * n, day.Periods[n].StartTime) &&
             stmt.BindInt(7 + 3 * n, day.Periods[n].EndTime);
    }
    return ok;
}

// The zeroed week is the base that rows are read into, so a weekday without a row shows a
// PeriodNum of 0 and empty periods.
RecordPlanTime EmptySchedule(int32_t deviceId, int32_t channel) {
    RecordPlanTime t;
    std::memset(&t, 0, sizeof t);
    t.DeviceID = deviceId;
    t.Channel = channel;
    return t;
}

// Without a data center the type counts as Kelpa, one of the two types for which readAllDevices
// loads the slots.
int32_t ClientType() {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr ? dc->GetClientType() : TavroClientType_Kelpa;
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------------

CRecordPlanManager *CRecordPlanManager::Instance() { return g_instance.Get(); }

CRecordPlanManager *CRecordPlanManager::Existing() { return g_instance.Existing(); }

void CRecordPlanManager::UnInstance() { g_instance.Destroy(); }

CRecordPlanManager::CRecordPlanManager() {
    QString folder;
    int32_t accountType = GetLoginAccountType();
    // With a data center its binding replaces the empty folder and the login's account type.
    // Without one the folder stays empty, and BindLocked then opens no database.
    if (CDataCenter *dc = CDataCenter::Existing()) dc->GetUserBinding(&folder, &accountType);
    tavro::MutexLock write(&m_writeMutex);
    // Raised once the store is published: the host may call back from the event.
    const QString notice = BindLocked(folder, accountType);
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
}

// Taking m_writeMutex first lets a write that is under way finish before the maps are emptied and
// the database is closed.
CRecordPlanManager::~CRecordPlanManager() {
    tavro::MutexLock write(&m_writeMutex);
    {
        tavro::MutexLock lock(&m_slotMutex);
        m_slots.clear();
    }
    {
        tavro::MutexLock lock(&m_scheduleMutex);
        m_schedules.clear();
    }
    tavro::MutexLock db(&m_dbMutex);
    m_database.Close();
}

// The colon keeps the two numbers apart: device 1 with channel 23 gives "1:23" and device 12 with
// channel 3 gives "12:3", which would otherwise be the same key.
QString CRecordPlanManager::ScheduleKey(int32_t deviceId, int32_t channel) {
    return QStringLiteral("%1:%2").arg(deviceId).arg(channel);
}

// ---- binding -----------------------------------------------------------------------------------

void CRecordPlanManager::BindUserFolder(const QString &folder, int32_t accountType) {
    QString notice;
    {
        // Waits for a running write, so that none starts in one user's database and ends in
        // another's.
        tavro::MutexLock write(&m_writeMutex);
        notice = BindLocked(folder, accountType);
    }
    // Outside every lock: the host may call back into the store from the event.
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
}

// False while no user folder is bound, and also when the file could not be opened or was found
// damaged.
bool CRecordPlanManager::IsDatabaseOpen() {
    tavro::MutexLock db(&m_dbMutex);
    return m_database.IsOpen();
}

// The caller holds m_writeMutex. The result is empty, or an error line that the caller passes to
// the host.
QString CRecordPlanManager::BindLocked(const QString &folder, int32_t accountType) {
    // Binding the same folder and account type again changes nothing, so the maps that were loaded
    // stay filled.
    if (m_bound && folder == m_folder && accountType == m_accountType) return QString();
    {
        // Getters that read the database take just m_dbMutex, not m_writeMutex, so the close has
        // to wait for them here.
        tavro::MutexLock db(&m_dbMutex);
        m_database.Close();
    }
    // Nothing of the previous user's plan stays visible; the loader fills the maps again.
    {
        tavro::MutexLock lock(&m_slotMutex);
        m_slots.clear();
    }
    {
        tavro::MutexLock lock(&m_scheduleMutex);
        m_schedules.clear();
    }
    m_folder = folder;
    m_accountType = accountType;
    // Tells a repeated binding from the first one, which must run even when it brings an empty
    // folder.
    m_bound = true;
    // No user yet: no database, and certainly none at the file-system root.
    if (m_folder.isEmpty()) return QString();
    return OpenDatabaseLocked();
}

// The caller holds m_writeMutex. An error is returned and not raised here, because m_dbMutex is
// still held at that point.
QString CRecordPlanManager::OpenDatabaseLocked() {
    const QString path = m_folder + QStringLiteral("/recordplan.db");
    qCDebug(lcTavroData).noquote() << "CRecordPlanManager open" << path;
    // Comes before the open, as SQLite creates a missing database file but not a missing folder.
    tavro::MakePrivateFolder(m_folder);
    tavro::MutexLock db(&m_dbMutex);
    if (!m_database.Open(path)) {
        const QString error = m_database.LastError();
        Log(QStringLiteral("database recordplan open failed, last error = %1").arg(error));
        return error;
    }
    QString why;
    if (tavro::IsDamagedDatabase(m_database, &why)) {
        // Left exactly as it is for an operator; the store works as if it could not be opened.
        m_database.Close();
        const QString line =
            QStringLiteral("database recordplan is damaged and left unchanged, path = %1, last error = %2")
                .arg(path, why);
        Log(line);
        return line;
    }
    // As devices.db: each write is a commit of its own, kept across a power cut.
    m_database.Exec("PRAGMA journal_mode=WAL");
    // In WAL mode the weaker NORMAL does not sync at each commit, and a power cut could then take
    // the latest ones away.
    m_database.Exec("PRAGMA synchronous=FULL");
    for (const char *create : {kCreateDevicesSql, kCreateTimeSql}) {
        // Other account types get no tables made. Tables already in the file are still used; in a
        // file without them no slot or schedule statement can succeed.
        if (m_accountType != Account_Local) {
            Log(QStringLiteral("Create recordplan table failed, account type is not Account_Local"));
            continue;
        }
        // Fails harmlessly when the table exists already.
        m_database.Exec(create);
    }
    return QString();
}

// Runs the body between BEGIN and COMMIT with m_dbMutex held throughout, so other threads'
// statements cannot slip into the transaction. The body must not take that mutex itself; it uses
// m_database directly or the ...Locked methods. When it returns false, everything it wrote is
// rolled back.
template <class Body>
bool CRecordPlanManager::InTransaction(Body body) {
    tavro::MutexLock db(&m_dbMutex);
    // A transaction left open by a rollback that failed earlier is ended before a new one begins.
    if (m_database.InTransaction()) m_database.Exec("ROLLBACK");
    if (!m_database.Exec("BEGIN")) {
        qCDebug(lcTavroData).noquote() << "recordplan begin failed:" << m_database.LastError();
        return false;
    }
    // A COMMIT that fails can leave the transaction open in SQLite, so that case goes through the
    // same ROLLBACK as a body that returned false.
    if (body() && m_database.Exec("COMMIT")) return true;
    // The error is read before the ROLLBACK, which would replace it with its own result.
    qCDebug(lcTavroData).noquote() << "recordplan write failed:" << m_database.LastError();
    m_database.Exec("ROLLBACK");
    return false;
}

// ---- plan slots --------------------------------------------------------------------------------

bool CRecordPlanManager::AddOrReplaceDevice(const RecordPlanDevice &slot) { return WriteSlot(slot, true); }

// Returns false when the slot has no row yet. AddOrReplaceDevice would insert one.
bool CRecordPlanManager::UpdateDevice(const RecordPlanDevice &slot) { return WriteSlot(slot, false); }

// Checks and enciphers first, without a lock, then writes the row in a transaction and last puts
// the slot into m_slots. A failure at one of these steps leaves both the file and memory as they
// were.
bool CRecordPlanManager::WriteSlot(const RecordPlanDevice &slot, bool mayInsert) {
    if (const char *why = SlotRefusal(slot)) {
        Log(QStringLiteral("record plan slot refused, id = %1: %2").arg(slot.ID).arg(QLatin1String(why)));
        return false;
    }
    RecordPlanDevice s = StoredForm(slot);
    char cipher[kCipherTextSize] = {};
    // Enciphers the password of the stored form, not the caller's, so that file and memory hold
    // the same text.
    if (!EncryptPassword(s.Password, cipher, sizeof cipher, 1)) {
        Log(QStringLiteral("record plan password could not be enciphered, id = %1").arg(s.ID));
        return false;
    }

    // Held until the map is changed too. Two writes of the same slot therefore reach memory in the
    // order they reached the file.
    tavro::MutexLock write(&m_writeMutex);
    const bool written = InTransaction([&] {
        m_dbMutex.AssertHeld();  // the body runs inside InTransaction
        tavro::SqliteStatement select = m_database.Prepare(kSelectSlotSql);
        if (!select.BindInt(1, s.ID)) return false;
        const int rc = select.Step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            Log(QStringLiteral("database insert device failed, select* from devices"));
            return false;
        }
        // The row itself is not needed, only whether there is one. `rc` keeps that answer, and the
        // cursor is ended before the table is written.
        select.Finalize();
        if (rc == SQLITE_ROW) {
            if (s.DeviceID < 1 || s.RecordChannel < 0) {
                qCDebug(lcTavroData).noquote() << "----->>>>> removeRecordPlan before" << s.ID;
                qCDebug(lcTavroData).noquote() << "----->>>>> removeRecordPlan after" << s.ID;
            } else {
                qCDebug(lcTavroData).noquote() << "----->>>>> No do" << s.ID;
            }
            tavro::SqliteStatement update = m_database.Prepare(kUpdateSlotSql);
            if (BindSlot(update, s, cipher) && update.Execute()) return true;
            Log(QStringLiteral("database insert device failed, select* from devices"));
            return false;
        }
        if (!mayInsert) return false;
        // The slot's number is the caller's: it names the window that records it.
        tavro::SqliteStatement insert = m_database.Prepare(kInsertSlotSql);
        const bool inserted = BindSlot(insert, s, cipher) && insert.Execute();
        Log(QStringLiteral("database insert device, result = %1").arg(inserted ? 1 : 0));
        // ID is the table's row id, so this confirms that the row landed under the slot's own
        // number. A mismatch returns false and rolls the insert back.
        return inserted && m_database.LastInsertRowId() == s.ID;
    });
    if (!written) return false;
    {
        tavro::MutexLock lock(&m_slotMutex);
        // Takes the cut and terminated form, not the caller's record, so memory shows what was
        // written to the row.
        m_slots[s.ID] = s;
    }
    return true;
}

// Replaces the slot map with the table's contents. The rows are gathered in a local map first, so
// a read that fails midway returns false and leaves m_slots as it was.
bool CRecordPlanManager::readAllDevices() {
    tavro::MutexLock write(&m_writeMutex);
    const int32_t clientType = ClientType();
    // Other client types keep no slots in memory. Their map is emptied and the call counts as a
    // success; the database is not touched.
    if (clientType != TavroClientType_Kelpa && clientType != TavroClientType_RecordPlan) {
        tavro::MutexLock lock(&m_slotMutex);
        m_slots.clear();
        return true;
    }
    const char *clientName =
        clientType == TavroClientType_RecordPlan ? "TavroClientType_RecordPlan" : "TavroClientType_Kelpa";
    qCDebug(lcTavroData).noquote() << "CRecordPlanManager::readAllDevices" << clientName << "Begin";

    SlotMap loaded;
    // The ids are collected during the walk and logged after it, when m_dbMutex has been released.
    std::vector<int32_t> outOfRange;
    std::vector<int32_t> unreadable;
    {
        tavro::MutexLock db(&m_dbMutex);
        tavro::SqliteStatement stmt = m_database.Prepare(kSelectAllSlotsSql);
        int rc = stmt.Step();
        for (; rc == SQLITE_ROW; rc = stmt.Step()) {
            bool passwordOk = true;
            const RecordPlanDevice s = SlotFromRow(stmt, &passwordOk);
            // Such a row is skipped in memory but stays in the table.
            if (s.ID < 1 || s.ID > kSlotCount) {
                outOfRange.push_back(s.ID);
                continue;
            }
            if (!passwordOk) unreadable.push_back(s.ID);
            loaded[s.ID] = s;
        }
        // The loop ends on any result other than a row; only SQLITE_DONE means that the whole
        // table was read.
        if (rc != SQLITE_DONE) {
            Log(QStringLiteral("database insert device failed, select* from devices"));
            return false;
        }
    }
    for (const int32_t id : outOfRange)
        Log(QStringLiteral("record plan slot %1 is outside 1-36 and not loaded").arg(id));
    for (const int32_t id : unreadable)
        Log(QStringLiteral("the stored password of record plan slot %1 cannot be deciphered; it is read as empty")
                .arg(id));
    if (clientType == TavroClientType_RecordPlan) {
        for (const auto &entry : loaded) {
            qCDebug(lcTavroData).noquote()
                << "CRecordPlanManager::readAllDevices" << clientName << FieldText(entry.second.Address)
                << entry.second.DeviceID << entry.second.RecordChannel;
        }
    }
    // m_writeMutex is still held, so no write can have changed the table since it was read and be
    // undone by this swap.
    tavro::MutexLock lock(&m_slotMutex);
    m_slots = std::move(loaded);
    return true;
}

// Returns the number of slots copied, or -1 for a null array or a negative count. Free slots,
// whose DeviceID is not above 0, are passed over. With six planned slots and a count of 4, four
// are copied and the result is 4, with no sign that more exist.
int32_t CRecordPlanManager::GetAllDevices(RecordPlanDevice *out, int32_t count) {
    if (out == nullptr || count < 0) return -1;
    const int32_t room = count < kSlotCount ? count : kSlotCount;
    int32_t copied = 0;
    tavro::MutexLock lock(&m_slotMutex);
    for (const auto &entry : m_slots) {
        if (copied >= room) break;
        if (entry.second.DeviceID > 0) out[copied++] = entry.second;
    }
    return copied;
}

// An unknown mode answers false. Free slots are not filtered out: asking for -1 matches a slot
// that ClearDevice has freed.
bool CRecordPlanManager::HasDevice(int32_t deviceId, int32_t mode) {
    if (mode == kFromMemory) {
        tavro::MutexLock lock(&m_slotMutex);
        for (const auto &entry : m_slots)
            if (entry.second.DeviceID == deviceId) return true;
        return false;
    }
    if (mode != kFromDatabase) return false;
    tavro::MutexLock db(&m_dbMutex);
    tavro::SqliteStatement stmt = m_database.Prepare(kSelectSlotsOfDeviceSql);
    // A failed bind is given an error code of its own, so that it is logged below like a failed
    // read and not taken for "no such device".
    const int rc = stmt.BindInt(1, deviceId) ? stmt.Step() : SQLITE_MISUSE;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        Log(QStringLiteral("database insert device failed, select* from devices"));
    return rc == SQLITE_ROW;
}

// Returns the slot number, or 0 when nothing matches, the mode is unknown or the read fails; 0 can
// never be a slot.
int32_t CRecordPlanManager::GetSlot(int32_t deviceId, int32_t channel, int32_t mode) {
    if (mode == kFromMemory) {
        tavro::MutexLock lock(&m_slotMutex);
        for (const auto &entry : m_slots)
            if (entry.second.DeviceID == deviceId && entry.second.RecordChannel == channel) return entry.first;
        return 0;
    }
    if (mode != kFromDatabase) return 0;
    tavro::MutexLock db(&m_dbMutex);
    tavro::SqliteStatement stmt = m_database.Prepare(kSelectSlotOfChannelSql);
    const int rc = stmt.BindInt(1, deviceId) && stmt.BindInt(2, channel) ? stmt.Step() : SQLITE_MISUSE;
    if (rc == SQLITE_ROW) return stmt.ColumnInt(kColId);
    if (rc != SQLITE_DONE) Log(QStringLiteral("database insert device failed, select* from devices"));
    return 0;
}

// Reduces the stored stream type to 0 or 1: a StreamType of 2 gives 1, while 0, a negative one or
// a channel without a slot gives 0. The loop does not stop at a match, so of several slots on one
// channel the last one visited decides.
int32_t CRecordPlanManager::GetStream(int32_t deviceId, int32_t channel) {
    int32_t stream = 0;
    tavro::MutexLock lock(&m_slotMutex);
    for (const auto &entry : m_slots)
        if (entry.second.DeviceID == deviceId && entry.second.RecordChannel == channel)
            stream = entry.second.StreamType;
    return stream > 0 ? 1 : 0;
}

// Frees each slot of the device together with the schedule of its channel. Each slot has its own
// transaction, so one that fails does not hold back the others; the result is then false, and the
// slots already freed stay free.
bool CRecordPlanManager::ClearDevice(int32_t deviceId) {
    // A device id below 1 is what free slots carry: there is nothing of a device to clear.
    if (deviceId < 1) return true;
    // Held throughout, so that no slot is given to another device between the walk and its freeing.
    tavro::MutexLock write(&m_writeMutex);
    // The slots are listed first and the mutex is let go, because the loop below runs database
    // writes and changes m_slots itself.
    std::vector<std::pair<int32_t, int32_t>> planned;  // slot id, channel
    {
        tavro::MutexLock lock(&m_slotMutex);
        for (const auto &entry : m_slots)
            if (entry.second.DeviceID == deviceId) planned.emplace_back(entry.first, entry.second.RecordChannel);
    }
    bool all = true;
    for (const auto &entry : planned) {
        // Named copies: a lambda below takes them, which structured bindings cannot be in C++17.
        const int32_t id = entry.first;
        const int32_t channel = entry.second;
        // A freed slot keeps its number and its row. Device and channel become -1, and the old
        // address, user name and password are overwritten with empty values.
        RecordPlanDevice freed;
        std::memset(&freed, 0, sizeof freed);
        freed.ID = id;
        freed.DeviceID = -1;
        freed.RecordChannel = -1;
        char cipher[kCipherTextSize] = {};
        if (!EncryptPassword(freed.Password, cipher, sizeof cipher, 1)) {
            all = false;
            continue;
        }
        // The slot and its channel's schedule go together or not at all.
        const bool done = InTransaction([&] {
            m_dbMutex.AssertHeld();  // the body runs inside InTransaction
            tavro::SqliteStatement select = m_database.Prepare(kSelectSlotSql);
            const int rc = select.BindInt(1, id) ? select.Step() : SQLITE_MISUSE;
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
            select.Finalize();
            // A slot known in memory may have no row in the file. It is then inserted as a free
            // one; both statements take the same bound values.
            tavro::SqliteStatement row = m_database.Prepare(rc == SQLITE_ROW ? kUpdateSlotSql : kInsertSlotSql);
            return BindSlot(row, freed, cipher) && row.Execute() && DeleteTimesLocked(deviceId, channel);
        });
        if (!done) {
            Log(QStringLiteral("record plan slot %1 of device %2 could not be freed").arg(id).arg(deviceId));
            all = false;
            continue;
        }
        {
            // The free slot stays in the map under its number, which is why GetAllDevices tests
            // the DeviceID.
            tavro::MutexLock lock(&m_slotMutex);
            m_slots[id] = freed;
        }
        // Passing false removes the entry; the empty schedule is only there to fill the parameter.
        MirrorSchedule(deviceId, channel, RecordPlanTime{}, false);
    }
    return all;
}

// ---- weekly schedules --------------------------------------------------------------------------

bool CRecordPlanManager::WriteDayLocked(const RecordPlanTime &schedule, int32_t day, bool mayInsert) {
    // Looks for the day's row first and then updates or inserts, as the table has no unique key
    // that would let SQLite decide. The caller holds m_dbMutex and runs inside a transaction, so
    // nothing can come between the two steps.
    tavro::SqliteStatement select = m_database.Prepare(kSelectDaySql);
    const int rc = select.BindInt(1, schedule.DeviceID) && select.BindInt(2, schedule.Channel) && select.BindInt(3, day)
                       ? select.Step()
                       : SQLITE_MISUSE;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        qCDebug(lcTavroData).noquote() << "recordplan select of a day failed:" << m_database.LastError();
        return false;
    }
    select.Finalize();
    if (rc == SQLITE_ROW) {
        tavro::SqliteStatement update = m_database.Prepare(kUpdateDaySql);
        if (BindDay(update, schedule, day) && update.Execute()) return true;
        qCDebug(lcTavroData).noquote() << "recordplan update of a day failed:" << m_database.LastError();
        Log(QStringLiteral("database insert Time, result = 0"));
        return false;
    }
    // A missing day is no failure for an update: it is skipped and counts as done.
    if (!mayInsert) return true;
    tavro::SqliteStatement insert = m_database.Prepare(kInsertDaySql);
    const bool inserted = BindDay(insert, schedule, day) && insert.Execute();
    Log(QStringLiteral("database insert device, result = %1").arg(inserted ? 1 : 0));
    return inserted;
}

// To be called inside a transaction. Deleting a channel that has no rows is not an error in
// SQLite, so a second slot on the same channel can be cleared as well.
bool CRecordPlanManager::DeleteTimesLocked(int32_t deviceId, int32_t channel) {
    tavro::SqliteStatement stmt = m_database.Prepare(kDeleteTimesSql);
    return stmt.BindInt(1, deviceId) && stmt.BindInt(2, channel) && stmt.Execute();
}

bool CRecordPlanManager::ReadScheduleLocked(int32_t deviceId, int32_t channel, RecordPlanTime *out, bool *found) {
    *out = EmptySchedule(deviceId, channel);
    *found = false;
    // The two answers differ: the return value says whether the read went through, `found` whether
    // the channel has at least one day. A channel without rows returns true with `found` false and
    // a zeroed week.
    tavro::SqliteStatement stmt = m_database.Prepare(kSelectScheduleSql);
    if (!stmt.BindInt(1, deviceId) || !stmt.BindInt(2, channel)) return false;
    int rc = stmt.Step();
    for (; rc == SQLITE_ROW; rc = stmt.Step()) {
        const int32_t weekDay = stmt.ColumnInt(kColWeekDay);
        // Days has seven entries, so a stored weekday outside 0 to 6 would write past the array.
        if (weekDay < 0 || weekDay >= kDays) continue;
        DayFromRow(stmt, &out->Days[weekDay]);
        *found = true;
    }
    // False after an error midway. Callers run this as the last step of their transaction, so the
    // write before it is then rolled back.
    return rc == SQLITE_DONE;
}

// To be called after the commit with m_writeMutex held. With `found` false the entry is erased, so
// that GetTime reports no schedule and not a week of zeros.
void CRecordPlanManager::MirrorSchedule(int32_t deviceId, int32_t channel, const RecordPlanTime &schedule, bool found) {
    tavro::MutexLock lock(&m_scheduleMutex);
    if (found)
        m_schedules[ScheduleKey(deviceId, channel)] = schedule;
    else
        m_schedules.erase(ScheduleKey(deviceId, channel));
}

// Writes all seven days in one transaction, so a week is never stored in part. Days with no
// periods get a row too.
bool CRecordPlanManager::SaveWeek(const RecordPlanTime &schedule) {
    tavro::MutexLock write(&m_writeMutex);
    RecordPlanTime stored;
    bool found = false;
    const bool written = InTransaction([&] {
        m_dbMutex.AssertHeld();  // the body runs inside InTransaction
        // The read that follows runs on the same connection and therefore sees these rows before
        // they are committed.
        for (int32_t day = 0; day < kDays; ++day)
            if (!WriteDayLocked(schedule, day, true)) return false;
        // Memory takes what the file now holds for the channel.
        return ReadScheduleLocked(schedule.DeviceID, schedule.Channel, &stored, &found);
    });
    // `stored` may already be filled when the COMMIT fails, so it must not be used before this
    // test.
    if (!written) return false;
    MirrorSchedule(schedule.DeviceID, schedule.Channel, stored, found);
    return true;
}

// Changes days that already have a row; -1 stands for the whole week. For a day without a row
// nothing is written, and the call still returns true.
bool CRecordPlanManager::UpdateDay(const RecordPlanTime &schedule, int32_t day) {
    if (day < -1 || day >= kDays) return false;
    tavro::MutexLock write(&m_writeMutex);
    RecordPlanTime stored;
    bool found = false;
    const bool written = InTransaction([&] {
        m_dbMutex.AssertHeld();  // the body runs inside InTransaction
        // A day of 3 runs the loop once, for 3; -1 runs it from 0 to 6.
        for (int32_t d = (day < 0 ? 0 : day); d <= (day < 0 ? kDays - 1 : day); ++d)
            if (!WriteDayLocked(schedule, d, false)) return false;
        // The whole week is read back even when one day was written. The caller's other days may
        // differ from the file and must not get into memory.
        return ReadScheduleLocked(schedule.DeviceID, schedule.Channel, &stored, &found);
    });
    if (!written) return false;
    MirrorSchedule(schedule.DeviceID, schedule.Channel, stored, found);
    return true;
}

bool CRecordPlanManager::DeleteTimes(int32_t deviceId, int32_t channel) {
    tavro::MutexLock write(&m_writeMutex);
    if (!InTransaction([&] {
            m_dbMutex.AssertHeld();  // the body runs inside InTransaction
            return DeleteTimesLocked(deviceId, channel);
        }))
        return false;
    // Reached only after the commit, so a failed delete leaves the schedule in memory as well.
    MirrorSchedule(deviceId, channel, RecordPlanTime{}, false);
    return true;
}

// Replaces all schedules in memory with the Time table, whatever the client type. As with the
// slots, a failed read leaves the old map in place.
bool CRecordPlanManager::LoadTimes() {
    tavro::MutexLock write(&m_writeMutex);
    ScheduleMap loaded;
    {
        tavro::MutexLock db(&m_dbMutex);
        tavro::SqliteStatement stmt = m_database.Prepare(kSelectAllTimesSql);
        int rc = stmt.Step();
        for (; rc == SQLITE_ROW; rc = stmt.Step()) {
            const int32_t deviceId = stmt.ColumnInt(kColTimeDeviceId);
            const int32_t channel = stmt.ColumnInt(kColTimeChannel);
            const int32_t weekDay = stmt.ColumnInt(kColWeekDay);
            if (weekDay < 0 || weekDay >= kDays) continue;
            // The rows come in no promised order, so a channel's days may lie apart. The first one
            // found creates the zeroed week, and later ones fill in their own day.
            auto it = loaded.find(ScheduleKey(deviceId, channel));
            if (it == loaded.end())
                it = loaded.emplace(ScheduleKey(deviceId, channel), EmptySchedule(deviceId, channel)).first;
            DayFromRow(stmt, &it->second.Days[weekDay]);
        }
        if (rc != SQLITE_DONE) {
            qCDebug(lcTavroData).noquote() << "recordplan select of the schedules failed:" << m_database.LastError();
            return false;
        }
    }
    tavro::MutexLock lock(&m_scheduleMutex);
    m_schedules = std::move(loaded);
    return true;
}

// Returns 1 with *out filled, or 0 with *out untouched, be it that there is no schedule, the mode
// is unknown or a read failed.
int32_t CRecordPlanManager::GetTime(RecordPlanTime *out, int32_t deviceId, int32_t channel, int32_t mode) {
    if (out == nullptr) return 0;
    if (mode == kFromMemory) {
        tavro::MutexLock lock(&m_scheduleMutex);
        const auto it = m_schedules.find(ScheduleKey(deviceId, channel));
        if (it == m_schedules.end()) return 0;
        *out = it->second;
        return 1;
    }
    if (mode != kFromDatabase) return 0;
    // Starts from the caller's record, so in database mode a weekday without a row keeps what the
    // caller had there. From memory such a day comes back zeroed.
    RecordPlanTime answer = *out;
    bool any = false;
    tavro::MutexLock db(&m_dbMutex);
    tavro::SqliteStatement stmt = m_database.Prepare(kSelectDaySql);
    for (int32_t day = 0; day < kDays; ++day) {
        // SQLite refuses to bind new values to a statement that has been stepped and not reset.
        if (day > 0) stmt.Reset();
        const int rc =
            stmt.BindInt(1, deviceId) && stmt.BindInt(2, channel) && stmt.BindInt(3, day) ? stmt.Step() : SQLITE_MISUSE;
        if (rc == SQLITE_ROW) {
            answer.DeviceID = deviceId;
            answer.Channel = channel;
            DayFromRow(stmt, &answer.Days[day]);
            any = true;
        } else if (rc != SQLITE_DONE) {
            // An error on one day drops the days read so far; `answer` is given up and the
            // caller's record stays as it was.
            return 0;
        }
    }
    if (!any) return 0;
    *out = answer;
    return 1;
}
