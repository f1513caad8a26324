/*
 * Keeps the recording index, the journal of files being written and the window plans in one SQLite
 * database per user folder. Journal and index writes pass through WriteOrKeep: one that fails
 * joins a queue in memory, which is replayed in order by the next such write or by a retry thread.
 * Binding another folder first tries to land that queue, since it belongs to the old database.
 * Queries turn rows into fixed-size records, and the removal methods delete files together with
 * their rows. One mutex guards the connection, the queue and the retry state; methods ending in
 * Locked expect it to be held.
 */
#include "data/storage_manager.h"

#include <sqlite3.h>

#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <chrono>
#include <cstring>

#include "common/clock.h"
#include "common/debug_log.h"
#include "common/file_removal.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/private_files.h"
#include "common/thread_name.h"
#include "common/write_log_thread.h"
#include "data/damaged_file.h"
#include "data/data_center.h"
#include "data/record_setting_store.h"

// AUTOINCREMENT never reuses the ID of a deleted row, so ordering by ID gives the order in which
// rows were inserted. The removal queries take that as oldest first.
const char CStorageManager::kCreateManualRecordSql[] =
    "CREATE TABLE ManualRecord (ID INTEGER PRIMARY KEY AUTOINCREMENT,Wnd INTEGER NOT NULL,DevID INTEGER NOT NULL, "
    "Channel INTEGER NOT NULL, Date INTEGER NOT NULL,StartTime INTEGER NOT NULL, EndTime INTEGER NOT NULL, Type "
    "INTEGER NOT NULL, FileSize INTEGER NOT NULL, FileDriver VARCHAR(256) NOT NULL,FilePath VARCHAR(256) NOT "
    "NULL,Provider INTEGER NOT NULL)";
// Wnd as primary key allows one row per window and is the conflict target of the upsert.
// ReadAllPlans reads the columns by position, so their order here matters.
const char CStorageManager::kCreatePlanSql[] =
    "CREATE TABLE Plan (Wnd INTEGER PRIMARY KEY AUTOINCREMENT,Enable INTEGER NOT NULL,DaysOfWeek INTEGER NOT NULL, "
    "Begin INTEGER NOT NULL, End INTEGER NOT NULL, bDaysWeek INTEGER NOT NULL, bMon INTEGER NOT NULL, bTue INTEGER "
    "NOT NULL, bWedn INTEGER NOT NULL, bThur INTEGER NOT NULL, bFri INTEGER NOT NULL, bSat INTEGER NOT NULL, bSun "
    "INTEGER NOT NULL)";

namespace {

tavro::LazySingleton<CStorageManager> g_instance;

// Column positions of a ManualRecord row ("SELECT *"): the order of the CREATE statement.
enum RecordColumn {
    // These positions must follow the CREATE statement. A column put in the middle there would
    // shift the later ones, while a database that already has the table keeps its old layout.
    kColId = 0,
    kColWnd,
    kColDevId,
    kColChannel,
    kColDate,
    kColStartTime,
    kColEndTime,
    kColType,
    kColFileSize,
    kColFileDriver,
    kColFilePath,
    kColProvider,
};

// The removal queries use this value both ways: for the record-plan client they take the rows of
// other types, for other clients only the rows of this type.
constexpr int32_t kManualType = 4;

// Inserts without looking for an existing row of the same path, unlike kIndexFileSql.
const char kInsertRecordSql[] =
    "INSERT INTO ManualRecord (Wnd,DevID,Channel,Date,StartTime,EndTime,Type,FileSize,FileDriver,FilePath,Provider)"
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
// Finds rows that overlap the asked span; ?3 is the end of the span and ?4 its start. A row from
// 100 to 200 matches the span 150 to 300, since 100 <= 300 and 200 >= 150. Touching ends match
// too.
const char kQueryByChannelSql[] =
    "SELECT * FROM ManualRecord WHERE DevID==?1 AND Channel== ?2 AND StartTime<=?3 AND EndTime>=?4";
const char kQueryByChannelTypeSql[] =
    "SELECT * FROM ManualRecord WHERE DevID==?1 AND Channel== ?2 AND StartTime<=?3 AND EndTime>=?4 AND Type == ?5";
// Looks for a recording that starts exactly at ?3; the second use of ?3 leaves out rows that do
// not end after they start.
const char kTimeSpanSql[] =
    "SELECT StartTime,EndTime FROM ManualRecord WHERE DevID == ?1 AND Channel == ?2 AND StartTime == ?3 AND "
    "EndTime > ?3";
const char kDeleteByPathSql[] = "DELETE FROM ManualRecord WHERE FilePath=?1";
// Two indexes beside the tables: the channel query over one day and the deletions by path stay
// within milliseconds at 100,000 rows, where a scan of the table takes more.
const char kCreateChannelIndexSql[] =
    "CREATE INDEX IF NOT EXISTS ManualRecordByChannel ON ManualRecord (DevID,Channel,EndTime,StartTime)";
const char kCreatePathIndexSql[] = "CREATE INDEX IF NOT EXISTS ManualRecordByPath ON ManualRecord (FilePath)";
// The rows whose files could not be deleted in this run; a table of the connection only.
const char kCreateSkippedSql[] = "CREATE TEMP TABLE IF NOT EXISTS SkippedRecord (ID INTEGER PRIMARY KEY)";
// Marks by row ID, so a row inserted later for the same path is not skipped. OR IGNORE lets a path
// be marked twice.
const char kSkipPathSql[] = "INSERT OR IGNORE INTO temp.SkippedRecord SELECT ID FROM ManualRecord WHERE FilePath=?1";
// A conflict on Wnd updates the row in place, so the same statement serves a new plan and a
// changed one.
const char kUpsertPlanSql[] =
    "INSERT INTO Plan (Wnd,Enable,DaysOfWeek,Begin,End,bDaysWeek,bMon,bTue,bWedn,bThur,bFri,bSat,bSun)"
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(Wnd) DO UPDATE SET Enable=excluded.Enable,"
    "DaysOfWeek=excluded.DaysOfWeek,Begin=excluded.Begin,End=excluded.End,bDaysWeek=excluded.bDaysWeek,"
    "bMon=excluded.bMon,bTue=excluded.bTue,bWedn=excluded.bWedn,bThur=excluded.bThur,bFri=excluded.bFri,"
    "bSat=excluded.bSat,bSun=excluded.bSun";
const char kSelectPlansSql[] = "SELECT * FROM Plan";
// The recording files being written: a row from the moment a file opens until it is indexed, so
// that the files a crash left open are found and indexed at the next start. A table of our own
// beside the index; readers of the index tables never see it.
const char kCreateJournalSql[] =
    "CREATE TABLE IF NOT EXISTS RecordJournal (FilePath TEXT PRIMARY KEY NOT NULL,Wnd INTEGER NOT NULL,DevID INTEGER "
    "NOT NULL,Channel INTEGER NOT NULL,Type INTEGER NOT NULL,StartTime INTEGER NOT NULL)";
// REPLACE lets a path be journaled again: the new start time and channel take the place of the old
// row.
const char kJournalAddSql[] =
    "INSERT OR REPLACE INTO RecordJournal (FilePath,Wnd,DevID,Channel,Type,StartTime) VALUES(?1,?2,?3,?4,?5,?6)";
const char kJournalClearSql[] = "DELETE FROM RecordJournal WHERE FilePath=?1";
// The columns are named so that JournalRows can rely on positions 0 to 5.
const char kJournalRowsSql[] = "SELECT FilePath,Wnd,DevID,Channel,Type,StartTime FROM RecordJournal";
// A finished file's row, written only when its path has none: a file is indexed once, whoever
// indexes it (its close, the recovery of a crash, the folder scan) and however often.
const char kIndexFileSql[] =
    "INSERT INTO ManualRecord (Wnd,DevID,Channel,Date,StartTime,EndTime,Type,FileSize,FileDriver,FilePath,Provider)"
    "SELECT ?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11 WHERE NOT EXISTS (SELECT 1 FROM ManualRecord WHERE FilePath=?10)";
// Compares the leading characters instead of using LIKE, where "%" or "_" in a folder name would
// act as wildcards and ASCII case would be ignored. UNION drops a path found in both tables.
const char kKnownPathsSql[] =
    "SELECT FilePath FROM ManualRecord WHERE substr(FilePath,1,length(?1))=?1 UNION "
    "SELECT FilePath FROM RecordJournal WHERE substr(FilePath,1,length(?1))=?1";

void Log(const QString &line) { CWriteLogThread::Log(line); }

// The calendar day of the time in local time, as year x 10000 + month x 100 + day.
int32_t LocalDate(int64_t secondsSince1970) {
    // The digits keep their places, so the numbers sort like the days: month 3, day 7 adds 3 x 100
    // + 7 = 307 to year x 10000.
    const QDate day = QDateTime::fromSecsSinceEpoch(secondsSince1970).date();
    return day.year() * 10000 + day.month() * 100 + day.day();
}

QString PathText(const LocalRecordInfo &record) {
    // strnlen stops at the end of the field, so a path without a terminator is not read past it.
    return QString::fromLocal8Bit(record.FilePath,
                                  static_cast<qsizetype>(strnlen(record.FilePath, sizeof record.FilePath)));
}

// A root as the prefix of the paths below it: clean, ending with exactly one "/".
QString RootPrefix(const QString &root) {
    // The closing slash keeps siblings apart: "/rec" becomes "/rec/", which "/rec2/a" does not
    // start with. The root "/" already ends with one and stays as it is.
    QString prefix = QDir::cleanPath(root);
    if (!prefix.endsWith(QLatin1Char('/'))) prefix += QLatin1Char('/');
    return prefix;
}

int32_t ClientType() {
    CDataCenter *dc = CDataCenter::Existing();
    // Without a data centre the removal queries take the branch for clients other than the
    // record-plan one.
    return dc != nullptr ? dc->GetClientType() : TavroClientType_Kelpa;
}

// Binds the columns of a ManualRecord row at positions 1 to 11 (FilePath at 10).
bool BindRecord(tavro::SqliteStatement &stmt, const LocalRecordInfo &record, const QString &path) {
    // The drive is the text before the first colon: "D:/Records/a" gives "D". A path without a
    // colon gives an empty text.
    const int32_t colon = static_cast<int32_t>(path.indexOf(QLatin1Char(':')));
    const QString driver = colon < 0 ? QString() : path.left(colon);
    return stmt.BindInt(1, record.Wnd) && stmt.BindInt64(2, record.DevID) && stmt.BindInt(3, record.Channel) &&
           stmt.BindInt(4, LocalDate(record.StartTime)) && stmt.BindInt64(5, record.StartTime) &&
           stmt.BindInt64(6, record.EndTime) && stmt.BindInt(7, record.Type) && stmt.BindInt64(8, record.FileSize) &&
           stmt.BindText(9, driver) && stmt.BindText(10, path) && stmt.BindInt(11, record.Provider);
}

// Reads the error before another statement can replace it, and returns false so that callers can
// end with one line. The error pointer may be null.
bool Failed(tavro::SqliteDatabase &db, QString *error) {
    if (error != nullptr) *error = db.LastError();
    return false;
}

// A failed commit or rollback can leave a transaction open: it is ended before the next write, so
// that no statement runs inside it and is lost with it.
void EndOpenTransaction(tavro::SqliteDatabase &db) {
    // With no transaction open a ROLLBACK would itself be an error, hence the check.
    if (db.InTransaction()) db.Exec("ROLLBACK");
}

bool AddJournalRow(tavro::SqliteDatabase &db, const LocalRecordInfo &record, QString *error) {
    EndOpenTransaction(db);
    tavro::SqliteStatement stmt = db.Prepare(kJournalAddSql);
    if (stmt.BindText(1, PathText(record)) && stmt.BindInt(2, record.Wnd) && stmt.BindInt64(3, record.DevID) &&
        stmt.BindInt(4, record.Channel) && stmt.BindInt(5, record.Type) && stmt.BindInt64(6, record.StartTime) &&
        stmt.Execute())
        return true;
    return Failed(db, error);
}

bool ClearJournalRow(tavro::SqliteDatabase &db, const QString &path, QString *error) {
    EndOpenTransaction(db);
    tavro::SqliteStatement stmt = db.Prepare(kJournalClearSql);
    if (stmt.BindText(1, path) && stmt.Execute()) return true;
    return Failed(db, error);
}

// Adds the index row and takes out the journal rows as one unit. If the process dies midway
// neither change lands, so the file is still found in the journal and not lost between the two
// tables.
bool IndexInOneTransaction(tavro::SqliteDatabase &db, const LocalRecordInfo &record, const QStringList &journaled,
                           QString *error) {
    EndOpenTransaction(db);
    // IMMEDIATE asks for the write lock at once, so a database locked by another connection
    // refuses here and not after half of the work.
    if (!db.Exec("BEGIN IMMEDIATE")) return Failed(db, error);
    bool done;
    {
        // The block ends the insert statement before the COMMIT or ROLLBACK runs.
        tavro::SqliteStatement insert = db.Prepare(kIndexFileSql);
        // When the path already has a row this inserts nothing and still succeeds, so the journal
        // rows are cleared in that case too.
        done = BindRecord(insert, record, PathText(record)) && insert.Execute();
        for (const QString &path : journaled) {
            if (!done) break;
            tavro::SqliteStatement clear = db.Prepare(kJournalClearSql);
            done = clear.BindText(1, path) && clear.Execute();
        }
    }
    if (done && db.Exec("COMMIT")) return true;
    // The error is taken before the ROLLBACK, which would replace it. A failed COMMIT also comes
    // here.
    Failed(db, error);
    db.Exec("ROLLBACK");
    return false;
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------------

CStorageManager *CStorageManager::Instance() { return g_instance.Get(); }

CStorageManager *CStorageManager::Existing() { return g_instance.Existing(); }

void CStorageManager::UnInstance() { g_instance.Destroy(); }

CStorageManager::CStorageManager() {
    // The folder is asked for before the store's own mutex is taken, so the call into the data
    // centre runs without it. An empty folder leaves the store bound but without a database.
    const QString folder = CDataCenter::Existing() != nullptr ? CDataCenter::Existing()->GetUserDataDir() : QString();
    tavro::MutexLock lock(&m_mutex);
    // Raised once the store is published.
    const QString notice = BindLocked(folder);
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
}

CStorageManager::~CStorageManager() {
    {
        tavro::MutexLock lock(&m_mutex);
        // Set under the mutex, so that the retry thread cannot test the flag, miss the change and
        // then sleep through the signal.
        m_stopRetry = true;
    }
    m_retryWake.SignalAll();
    // Joined with the mutex free, because RetryLoop has to take it again before it can return.
    // Holding it here would block both threads forever.
    if (m_retry.joinable()) m_retry.join();
    tavro::MutexLock lock(&m_mutex);
    // With the retry thread gone, this is the last attempt to land the waiting writes before the
    // connection closes.
    FinishWaitingLocked();
    m_database.Close();
}

bool CStorageManager::BindUserFolder(const QString &folder) {
    QString notice;
    {
        tavro::MutexLock lock(&m_mutex);
        // Binding the same folder again keeps the connection and the waiting writes as they are;
        // false tells the caller that nothing changed.
        if (m_bound && folder == m_folder) return false;
        notice = BindLocked(folder);
    }
    // Outside the lock: the host may call back into the store from the event.
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
    return true;
}

QString CStorageManager::BindLocked(const QString &folder) {
    // The writes that wait belong to the database of the folder bound so far.
    FinishWaitingLocked();
    // Closed even when the new folder is empty, so that nothing goes on writing into the previous
    // user's database.
    m_database.Close();
    m_folder = folder;
    m_bound = true;
    // No user yet: no database, and certainly none at the file-system root.
    if (m_folder.isEmpty()) return QString();
    return OpenDatabaseLocked();
}

QString CStorageManager::OpenDatabaseLocked() {
    const QString path = m_folder + QStringLiteral("/storage.db");
    // SQLite creates a missing database file but not a missing folder, so the folder has to come
    // first.
    tavro::MakePrivateFolder(m_folder);
    if (!m_database.Open(path)) {
        const QString error = m_database.LastError();
        Log(QStringLiteral("database storage open failed, path = %1, last error = %2").arg(path, error));
        return error;
    }
    QString why;
    if (tavro::IsDamagedDatabase(m_database, &why)) {
        // Left exactly as it is for an operator; the store works as if it could not be opened.
        m_database.Close();
        const QString line =
            QStringLiteral("database storage is damaged and left unchanged, path = %1, last error = %2").arg(path, why);
        Log(line);
        return line;
    }
    // In WAL mode readers on other connections do not block the writer. With synchronous=FULL the
    // log is also synced at each commit, so a committed row outlasts a power cut.
    m_database.Exec("PRAGMA journal_mode=WAL");
    m_database.Exec("PRAGMA synchronous=FULL");
    // Each CREATE fails harmlessly when its table exists already, so existing rows stay.
    m_database.Exec(kCreateManualRecordSql);
    m_database.Exec(kCreatePlanSql);
    // The indexes come after the table they name; before it they could not be made in a new
    // database.
    m_database.Exec(kCreateChannelIndexSql);
    m_database.Exec(kCreatePathIndexSql);
    // A temp table goes with its connection, so each open starts with no file skipped and removal
    // tries them all again.
    m_database.Exec(kCreateSkippedSql);
    m_database.Exec(kCreateJournalSql);
    return QString();
}

bool CStorageManager::IsDatabaseOpen() {
    tavro::MutexLock lock(&m_mutex);
    return m_database.IsOpen();
}

QString CStorageManager::DatabasePath() {
    tavro::MutexLock lock(&m_mutex);
    // An empty text stands for no open database, even when a folder is bound.
    return m_database.IsOpen() ? m_database.Path() : QString();
}

// ---- the recording index -----------------------------------------------------------------------

bool CStorageManager::InsertRecord(const LocalRecordInfo &record) {
    // Tries once: a failed insert is logged and reported to the caller, but it does not join the
    // queue as a failed IndexFile does.
    const QString path = PathText(record);
    QString error;
    {
        tavro::MutexLock lock(&m_mutex);
        EndOpenTransaction(m_database);
        tavro::SqliteStatement stmt = m_database.Prepare(kInsertRecordSql);
        if (BindRecord(stmt, record, path) && stmt.Execute()) return true;
        // Read while the mutex is still held, since another thread's statement on the shared
        // connection would replace the error.
        error = m_database.LastError();
    }
    Log(QStringLiteral("Recording file not indexed, path = %1, last error = %2").arg(path, error));
    return false;
}

// ---- the journal of files being written, and the writes that wait ------------------------------

bool CStorageManager::JournalAdd(const LocalRecordInfo &record) {
    // False from this method, JournalClear or IndexFile does not mean the write is lost. With an
    // open database it has been queued, and the caller need not repeat it.
    WaitingWrite write;
    write.kind = WaitingWrite::kJournal;
    write.path = PathText(record);
    write.record = record;
    return WriteOrKeep(std::move(write), "Recording file not journaled");
}

bool CStorageManager::JournalClear(const QString &path) {
    WaitingWrite write;
    write.kind = WaitingWrite::kClear;
    // The record stays unset, because a kClear write uses the path alone.
    write.path = path;
    return WriteOrKeep(std::move(write), "Recording file not taken out of the journal");
}

bool CStorageManager::IndexFile(const LocalRecordInfo &record, const QStringList &journaled) {
    WaitingWrite write;
    write.kind = WaitingWrite::kIndex;
    write.path = PathText(record);
    write.record = record;
    // The journal paths to take out in the same transaction. They are given apart from the
    // record's own path, so a path missing from this list keeps its journal row.
    write.journaled = journaled;
    return WriteOrKeep(std::move(write), "Recording file not indexed");
}

bool CStorageManager::WriteOrKeep(WaitingWrite write, const char *failure) {
    // Copied first, because the write is moved away below and the log line still needs its path.
    const QString path = write.path;
    QString error;
    QString notice;
    bool done;
    {
        tavro::MutexLock lock(&m_mutex);
        done = WriteOrKeepLocked(std::move(write), &error, &notice);
    }
    if (!done) {
        Log(QStringLiteral("%1, path = %2, last error = %3").arg(QLatin1String(failure), path, error));
    }
    // Outside the lock: the host may call back into the store from the event.
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
    return done;
}

bool CStorageManager::WriteLocked(const WaitingWrite &write, QString *error) {
    switch (write.kind) {
        case WaitingWrite::kJournal: return AddJournalRow(m_database, write.record, error);
        case WaitingWrite::kIndex: return IndexInOneTransaction(m_database, write.record, write.journaled, error);
        case WaitingWrite::kClear: return ClearJournalRow(m_database, write.path, error);
    }
    return false;
}

bool CStorageManager::WriteWaitingLocked() {
    while (!m_waiting.empty()) {
        // Stops at the first failure to keep the order. If a kClear overtook the kJournal write of
        // the same path, it would find no row, and the journal row written afterwards would stay.
        if (!WriteLocked(m_waiting.front(), nullptr)) return false;
        // Taken off only after it has landed, so a failure leaves this write at the front for the
        // next attempt.
        m_waiting.pop_front();
    }
    return true;
}

bool CStorageManager::WriteOrKeepLocked(WaitingWrite write, QString *error, QString *notice) {
    if (!m_database.IsOpen()) {
        // No database bound (no user, or one that cannot be opened, which the host heard of):
        // nothing to keep the write for.
        *error = QStringLiteral("no recording index is open; not kept");
        return false;
    }
    // A journal row that waits is no longer wanted once its file is indexed or taken out of the
    // journal (the index of a file takes its journal rows out).
    if (write.kind != WaitingWrite::kJournal) {
        // Example: the journal row of a file waits, then the file is indexed with that path in its
        // journaled list. The waiting row is erased, since the index write would remove it again
        // at once.
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            const bool stale =
                it->kind == WaitingWrite::kJournal && (it->path == write.path || write.journaled.contains(it->path));
            // erase returns the entry after the removed one, so the loop goes on from a valid
            // iterator.
            it = stale ? m_waiting.erase(it) : it + 1;
        }
    }
    // Waiting writes go first, so the new one cannot overtake them. If they still fail, the new
    // one is not tried and joins the end of the queue.
    if (WriteWaitingLocked() && WriteLocked(write, error)) {
        m_waitingTold = false;  // nothing waits: a later refusal begins a new episode
        return true;
    }
    // The text is still empty when an older write was the one that failed, as WriteWaitingLocked
    // passes no place for an error.
    if (error->isEmpty()) *error = m_database.LastError();
    *error += QStringLiteral("; kept and written again once it can be");
    m_waiting.push_back(std::move(write));
    if (!m_waitingTold) {
        // One host event per episode: if ten writes in a row are refused, each is logged but only
        // the first raises the event.
        m_waitingTold = true;
        *notice = QStringLiteral(
                      "Recording files are not indexed: the recording index cannot be written (%1); they are kept "
                      "and written as soon as it can")
                      .arg(m_database.LastError());
    }
    // Started at the first refusal and kept until the destructor, so later refusals find it
    // joinable. The new thread waits for the mutex, which the caller still holds.
    if (!m_retry.joinable()) m_retry = std::thread([this] { RetryLoop(); });
    return false;
}

void CStorageManager::RetryLoop() {
    tavro::NameThisThread("index");
    tavro::MutexLock lock(&m_mutex);
    while (!m_stopRetry) {
        // Fixed once per round, so that an early wake-up does not push the next attempt further
        // away.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(tavro::Clock::ScaledMs(kRetryMs));
        // Returns to waiting after a wake-up that is not a stop, until the deadline has passed.
        while (!m_stopRetry && m_retryWake.WaitUntil(&m_mutex, deadline)) {
        }
        // The continue leads back to the loop condition, which ends the thread on a stop and
        // otherwise starts another round.
        if (m_stopRetry || m_waiting.empty()) continue;
        // Counted before the replay empties the queue, for the log line below.
        const size_t waited = m_waiting.size();
        // Some writes may have landed even so; those that remain are tried in the next round.
        if (!WriteWaitingLocked()) continue;
        m_waitingTold = false;
        // Released while the line is logged, so that recordings can go on writing to the index
        // meanwhile.
        lock.Unlock();
        Log(QStringLiteral("Recording index written again: %1 writes that waited have landed").arg(waited));
        // The loop condition and the wait both need the mutex held again.
        lock.Lock();
    }
}

void CStorageManager::FinishWaitingLocked() {
    // The tests run in this order: nothing waits, no connection to write to, or one last replay
    // that succeeds. Only when that replay fails are the remaining writes logged by path and
    // dropped.
    if (m_waiting.empty() || !m_database.IsOpen() || WriteWaitingLocked()) {
        m_waiting.clear();
        m_waitingTold = false;
        return;
    }
    for (const WaitingWrite &write : m_waiting)
        Log(QStringLiteral("Recording index write dropped at the close of %1, path = %2")
                .arg(m_database.Path(), write.path));
    // Must be empty before another folder is bound, or these rows would end up in the wrong user's
    // index.
    m_waiting.clear();
    m_waitingTold = false;
}

QStringList CStorageManager::KnownPathsBelow(const QString &prefix) {
    QStringList paths;
    tavro::MutexLock lock(&m_mutex);
    tavro::SqliteStatement stmt = m_database.Prepare(kKnownPathsSql);
    // The prefix is compared as plain text, so a caller that wants one folder ends it with "/".
    if (stmt.BindText(1, prefix))
        while (stmt.Step() == SQLITE_ROW) paths << stmt.ColumnText(0);
    // Queued writes count as known as well: a file whose journal and index writes both wait has a
    // row in neither table. A path may therefore appear more than once in the answer.
    for (const WaitingWrite &write : m_waiting)
        if (write.path.startsWith(prefix)) paths << write.path;
    return paths;
}

std::vector<LocalRecordInfo> CStorageManager::JournalRows() {
    std::vector<LocalRecordInfo> rows;
    tavro::MutexLock lock(&m_mutex);
    tavro::SqliteStatement stmt = m_database.Prepare(kJournalRowsSql);
    while (stmt.Step() == SQLITE_ROW) {
        // Zeroed, so that the copied path is terminated and the fields the journal does not hold,
        // such as EndTime, are 0.
        LocalRecordInfo record{};
        const QByteArray path = stmt.ColumnText(0).toLocal8Bit();
        // The test is >= because one byte of the field is needed for the terminator. A path that
        // does not fit is passed over, not cut, since a cut path would name another file.
        if (path.isEmpty() || path.size() >= static_cast<qsizetype>(sizeof record.FilePath)) continue;
        std::memcpy(record.FilePath, path.constData(), static_cast<size_t>(path.size()));
        record.Wnd = static_cast<uint16_t>(stmt.ColumnInt(1));
        record.DevID = static_cast<uint32_t>(stmt.ColumnInt64(2));
        record.Channel = static_cast<uint16_t>(stmt.ColumnInt(3));
        record.Type = static_cast<uint8_t>(stmt.ColumnInt(4));
        record.StartTime = stmt.ColumnInt64(5);
        rows.push_back(record);
    }
    return rows;
}

// Fills a record from a "SELECT *" row. Date and FileDriver are not read, since BindRecord derives
// them from the start time and the path. On false the record is left zeroed.
bool CStorageManager::RowToRecord(const tavro::SqliteStatement &row, LocalRecordInfo *out) {
    *out = LocalRecordInfo{};
    const QByteArray path = row.ColumnText(kColFilePath).toLocal8Bit();
    if (path.size() >= static_cast<qsizetype>(sizeof out->FilePath)) return false;
    out->Wnd = static_cast<uint16_t>(row.ColumnInt(kColWnd));
    out->DevID = static_cast<uint32_t>(row.ColumnInt64(kColDevId));
    out->Channel = static_cast<uint16_t>(row.ColumnInt(kColChannel));
    out->StartTime = row.ColumnInt64(kColStartTime);
    out->EndTime = row.ColumnInt64(kColEndTime);
    out->Type = static_cast<uint8_t>(row.ColumnInt(kColType));
    out->FileSize = static_cast<uint32_t>(row.ColumnInt64(kColFileSize));
    std::memcpy(out->FilePath, path.constData(), static_cast<size_t>(path.size()));
    out->Provider = row.ColumnInt(kColProvider);
    return true;
}

int32_t CStorageManager::QueryRecordByChannel(int32_t devId, int32_t channel, int64_t start, int64_t end,
                                              std::vector<LocalRecordInfo> *out, int32_t type) {
    if (out == nullptr) return 0;
    out->clear();
    QStringList unreadable;
    {
        tavro::MutexLock lock(&m_mutex);
        // Type 0 asks for recordings of all types; another value adds the fifth parameter.
        tavro::SqliteStatement stmt = m_database.Prepare(type == 0 ? kQueryByChannelSql : kQueryByChannelTypeSql);
        // The row's start at or before the span's end and its end at or after the span's start.
        if (!stmt.BindInt(1, devId) || !stmt.BindInt(2, channel) || !stmt.BindInt64(3, end) ||
            !stmt.BindInt64(4, start) || (type != 0 && !stmt.BindInt(5, type)))
            return 0;
        while (stmt.Step() == SQLITE_ROW) {
            LocalRecordInfo record;
            if (!RowToRecord(stmt, &record)) {
                // Collected here and logged after the block, when the mutex is free again.
                unreadable << stmt.ColumnText(kColFilePath);
                continue;
            }
            // A missing file is only left out of the answer; its row stays. Motion files are
            // answered even without their file.
            if (record.Type == 2 || QFileInfo::exists(PathText(record))) out->push_back(record);
        }
    }
    for (const QString &path : unreadable) Log(QStringLiteral("Index row left out, path too long: %1").arg(path));
    return static_cast<int32_t>(out->size());
}

bool CStorageManager::GetRecordTimeSpan(int32_t devId, int32_t channel, int64_t start, int64_t *outStart,
                                        int64_t *outEnd) {
    tavro::MutexLock lock(&m_mutex);
    tavro::SqliteStatement stmt = m_database.Prepare(kTimeSpanSql);
    if (!stmt.BindInt(1, devId) || !stmt.BindInt(2, channel) || !stmt.BindInt64(3, start)) return false;
    // Takes the first row when several recordings share the start time; the query sets no order
    // among them. Without a match the outputs stay untouched.
    if (stmt.Step() != SQLITE_ROW) return false;
    if (outStart != nullptr) *outStart = stmt.ColumnInt64(0);
    if (outEnd != nullptr) *outEnd = stmt.ColumnInt64(1);
    return true;
}

int32_t CStorageManager::QueryOldestRecords(std::vector<LocalRecordInfo> *out, const QStringList &roots) {
    if (out == nullptr) return 0;
    // Rows are appended to the caller's vector, and the returned count is its whole size. Empty
    // roots are left out because RootPrefix would turn one into "/", which begins every absolute
    // Unix path.
    QStringList prefixes;
    for (const QString &root : roots)
        if (!root.isEmpty()) prefixes << RootPrefix(root);
    if (prefixes.isEmpty()) return static_cast<int32_t>(out->size());

    // The statement's shape depends only on the number of roots; every root is a bound value.
    QByteArray sql = ClientType() == TavroClientType_RecordPlan ? "SELECT * FROM ManualRecord WHERE Type != ?1 AND ("
                                                                : "SELECT * FROM ManualRecord WHERE Type == ?1 AND (";
    // Parameter 1 is the type, so roots start at 2. Two roots give
    // substr(FilePath,1,length(?2))=?2 OR substr(FilePath,1,length(?3))=?3.
    for (int i = 0; i < prefixes.size(); ++i) {
        const QByteArray n = QByteArray::number(i + 2);
        if (i > 0) sql += " OR ";
        sql += "substr(FilePath,1,length(?" + n + "))=?" + n;
    }
    // Without the skipped IDs left out, files that cannot be deleted would fill the oldest batch
    // each time and removal would make no progress.
    sql +=
        ") AND ID NOT IN (SELECT ID FROM temp.SkippedRecord) ORDER BY ID ASC LIMIT " + QByteArray::number(kOldestBatch);

    tavro::MutexLock lock(&m_mutex);
    tavro::SqliteStatement stmt = m_database.Prepare(sql.constData());
    if (!stmt.BindInt(1, kManualType)) return static_cast<int32_t>(out->size());
    for (int i = 0; i < prefixes.size(); ++i)
        if (!stmt.BindText(i + 2, prefixes[i])) return static_cast<int32_t>(out->size());
    while (stmt.Step() == SQLITE_ROW) {
        LocalRecordInfo record;
        // A row whose path does not fit is left out, so fewer rows than the batch size does not
        // mean that no more exist.
        if (RowToRecord(stmt, &record)) out->push_back(record);
    }
    return static_cast<int32_t>(out->size());
}

int32_t CStorageManager::DeleteRecordByPath(const QString &path) {
    QString error;
    {
        tavro::MutexLock lock(&m_mutex);
        tavro::SqliteStatement stmt = m_database.Prepare(kDeleteByPathSql);
        // Returns 1 when the statement ran, even if no row had this path, and all rows with the
        // path go at once. The callers' totals therefore count paths, not rows.
        if (stmt.BindText(1, path) && stmt.Execute()) return 1;
        error = m_database.LastError();
    }
    Log(QStringLiteral("Index rows not deleted, path = %1, last error = %2").arg(path, error));
    return 0;
}

// Keeps the row but hides it from the removal queries while this connection lasts. If the marking
// fails, the file is simply offered for removal again.
void CStorageManager::SkipPathForRemoval(const QString &path) {
    tavro::MutexLock lock(&m_mutex);
    tavro::SqliteStatement stmt = m_database.Prepare(kSkipPathSql);
    if (stmt.BindText(1, path)) stmt.Execute();
}

int32_t CStorageManager::RemoveFile() {
    CRecordSettingStore *settings = CRecordSettingStore::Instance();
    if (settings == nullptr) return 0;
    std::vector<LocalRecordInfo> oldest;
    // The batch is read in one go and the mutex is then free. Each call below takes it again for
    // itself, so slow file deletions do not hold up index writes.
    if (QueryOldestRecords(&oldest, settings->RecordRoots(ClientType())) == 0) return 0;
    int32_t removed = 0;
    for (size_t i = 0; i < oldest.size() && i < static_cast<size_t>(kOldestBatch); ++i) {
        const QString path = PathText(oldest[i]);
        if (QFileInfo::exists(path)) {
            // The file goes before its row. The other way round, a failed deletion would leave a
            // file on the disk that the index no longer knows.
            if (!tavro::RemoveFileAt(path)) {
                Log(QStringLiteral("Recording file cannot be deleted and is kept, path = %1").arg(path));
                SkipPathForRemoval(path);
                continue;
            }
            qCDebug(lcTavroData).noquote() << "RemoveFile()"
                                           << "Files is Exists." << path;
        } else {
            qCDebug(lcTavroData).noquote() << "RemoveFile()"
                                           << "Files is not Exists." << path;
        }
        // Reached for a file that was already missing as well: its stale row is removed and
        // counted.
        removed += DeleteRecordByPath(path);
    }
    return removed;
}

int32_t CStorageManager::RecordsBelowRoot(const QString &root, int64_t endedBefore, std::vector<LocalRecordInfo> *out) {
    if (out == nullptr) return 0;
    // Starts from an empty answer and has no batch limit, unlike QueryOldestRecords.
    out->clear();
    // An empty root would become the prefix "/" and select recordings far outside the folder
    // meant.
    if (root.isEmpty()) return 0;
    const char *sql = ClientType() == TavroClientType_RecordPlan
                          ? "SELECT * FROM ManualRecord WHERE Type != ?1 AND substr(FilePath,1,length(?2))=?2 AND "
                            "EndTime < ?3 AND ID NOT IN (SELECT ID FROM temp.SkippedRecord) ORDER BY ID ASC"
                          : "SELECT * FROM ManualRecord WHERE Type == ?1 AND substr(FilePath,1,length(?2))=?2 AND "
                            "EndTime < ?3 AND ID NOT IN (SELECT ID FROM temp.SkippedRecord) ORDER BY ID ASC";
    tavro::MutexLock lock(&m_mutex);
    tavro::SqliteStatement stmt = m_database.Prepare(sql);
    // The time limit is strict: with endedBefore 1000, a recording that ended at 999 is taken and
    // one that ended at 1000 is not.
    if (!stmt.BindInt(1, kManualType) || !stmt.BindText(2, RootPrefix(root)) || !stmt.BindInt64(3, endedBefore))
        return 0;
    while (stmt.Step() == SQLITE_ROW) {
        LocalRecordInfo record;
        if (RowToRecord(stmt, &record)) out->push_back(record);
    }
    return static_cast<int32_t>(out->size());
}

int32_t CStorageManager::RemoveRecordFiles(const QStringList &paths) {
    int32_t removed = 0;
    for (const QString &path : paths) {
        // A missing file skips the deletion and goes straight to its row. Only a file that exists
        // and cannot be deleted is kept and marked.
        if (QFileInfo::exists(path) && !tavro::RemoveFileAt(path)) {
            Log(QStringLiteral("Recording file cannot be deleted and is kept, path = %1").arg(path));
            SkipPathForRemoval(path);
            continue;
        }
        removed += DeleteRecordByPath(path);
    }
    return removed;
}

// ---- window record plans -----------------------------------------------------------------------

bool CStorageManager::UpsertPlan(const WndRecordPlan &plan) {
    tavro::MutexLock lock(&m_mutex);
    tavro::SqliteStatement stmt = m_database.Prepare(kUpsertPlanSql);
    // In the order of ?1 to ?13 in kUpsertPlanSql; a field moved here would land in another
    // column.
    const int32_t values[] = {plan.Wnd,  plan.Enable, plan.DaysOfWeek, plan.Begin, plan.End,  plan.bDaysWeek, plan.bMon,
                              plan.bTue, plan.bWedn,  plan.bThur,      plan.bFri,  plan.bSat, plan.bSun};
    for (int i = 0; i < 13; ++i) {
        // Enable and the day flags are stored as 0 or 1.
        const bool isFlag = i == 1 || i >= 5;
        // Index 1 is Enable and 5 to 12 are the flags, so a bMon of 7 is stored as 1, while a
        // Begin of 3600 at index 3 is stored unchanged.
        if (!stmt.BindInt(i + 1, isFlag ? (values[i] != 0 ? 1 : 0) : values[i])) return false;
    }
    return stmt.Execute();
}

bool CStorageManager::ReadAllPlans() {
    std::vector<WndRecordPlan> rows;
    {
        tavro::MutexLock lock(&m_mutex);
        tavro::SqliteStatement stmt = m_database.Prepare(kSelectPlansSql);
        // A table that cannot be queried gives false before the settings store is touched, so the
        // plans in memory stay.
        if (!stmt.IsValid()) return false;
        // Declared outside the loop, because its last value tells a finished read from a broken
        // one.
        int rc;
        while ((rc = stmt.Step()) == SQLITE_ROW) {
            WndRecordPlan plan{};
            plan.Wnd = stmt.ColumnInt(0);
            plan.Enable = stmt.ColumnInt(1) != 0 ? 1 : 0;
            plan.DaysOfWeek = 1;  // the stored value is not read back
            plan.Begin = stmt.ColumnInt(3);
            plan.End = stmt.ColumnInt(4);
            // In column order from position 5: i = 0 reads bDaysWeek from column 5 and i = 7 reads
            // bSun from column 12.
            uint8_t *flags[] = {&plan.bDaysWeek, &plan.bMon, &plan.bTue, &plan.bWedn,
                                &plan.bThur,     &plan.bFri, &plan.bSat, &plan.bSun};
            for (int i = 0; i < 8; ++i) *flags[i] = stmt.ColumnInt(5 + i) != 0 ? 1 : 0;
            rows.push_back(plan);
        }
        // An error partway discards the rows read so far, so that the settings store is not given
        // an incomplete set.
        if (rc != SQLITE_DONE) return false;
    }
    // The connection lock is let go before the settings store's lock is taken.
    CRecordSettingStore *settings = CRecordSettingStore::Instance();
    if (settings == nullptr) return false;
    settings->LoadWndPlans(rows);
    return true;
}

// ---- host descriptors ----------------------------------------------------------------------------

namespace tavro {

bool ToLocalRecordFile(const LocalRecordInfo &info, LocalRecordFile *out) {
    if (out == nullptr) return false;
    const size_t length = strnlen(info.FilePath, sizeof info.FilePath);
    // The host's field needs room for the terminator too, so a path exactly as long as the field
    // is refused. The output is not touched in that case.
    if (length >= sizeof out->FilePath) {
        Log(QStringLiteral("Index entry left out of the answer, path too long for the host: %1")
                .arg(QString::fromLocal8Bit(info.FilePath, static_cast<qsizetype>(length))));
        return false;
    }
    // Clearing the whole record first also terminates the path, since the copy below brings only
    // its characters.
    std::memset(out, 0, sizeof *out);
    out->DevID = static_cast<int32_t>(info.DevID);
    out->Channel = info.Channel;
    out->Wnd = info.Wnd;
    out->Source = 0;
    out->Type = info.Type;
    out->FileSize = static_cast<int32_t>(info.FileSize);
    out->Provider = info.Provider;
    std::memcpy(out->FilePath, info.FilePath, length);
    out->StartTime = info.StartTime;
    out->EndTime = info.EndTime;
    return true;
}

}  // namespace tavro
