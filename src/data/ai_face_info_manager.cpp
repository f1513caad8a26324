/*
 * Keeps face-detection records in SQLite, one table per local day, without making the caller wait
 * for the disk. A record is copied into a queue, taken off by the object's own thread and inserted
 * through one shared routine, which direct inserts and a change of user's folder also use. The
 * connection and the day of the last made table are guarded by one mutex, the queue by another,
 * and where both are held the connection's is taken first. The column lists, the parameter numbers
 * and the order of binding all follow one table order, so a change to one needs the others changed
 * too.
 */
#include "data/ai_face_info_manager.h"

#include <QDebug>
#include <QDir>
#include <chrono>
#include <iterator>
#include <utility>

#include "TavroClient.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/private_files.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "data/data_center.h"

namespace {

tavro::LazySingleton<CAiFaceInfoManager> g_instance;

// Limits only the first wait in Stop; when it runs out, a warning is logged and the waiting goes
// on.
constexpr int64_t kStopWaitMs = 2000;

// The fixed columns in table order; CV_Rect_score is a float, the others integers.
const char *const kFixedColumns[] = {
    "CV_Rect_left",
    "CV_Rect_top",
    "CV_Rect_right",
    "CV_Rect_bottom",
    "CV_Rect_score",
    "points_count",
    "yaw",
    "pitch",
    "roll",
    "eye_dist",
    "FaceID",
    "CV_Attribute_glasses",
    "CV_Attribute_male",
    "CV_Attribute_smiling",
    "CV_Attribute_hat",
    "CV_Attribute_age",
    "CV_Attribute_glasses_count",
    "CV_Attribute_male_count",
};
constexpr int kFixedCount = static_cast<int>(std::size(kFixedColumns));
// Index of CV_Rect_score in kFixedColumns. Both the FLOAT column type and the separate binding in
// InsertLocked depend on it, so it must move with the name.
constexpr int kScoreColumn = 4;
// These two counts must equal the sizes of points_array and points_wholearray: the SQL is built
// from the counts, while the binding walks the arrays themselves.
constexpr int kArrayPoints = 6;
constexpr int kWholePoints = 68;
// Every bound value: the fixed ones, X and Y of each point, then score.
constexpr int kValueCount = kFixedCount + 2 * (kArrayPoints + kWholePoints) + 1;

// The point columns in table order: X and Y of each point of `array`, counted from 1.
template <class Append>
void ForEachPointColumn(Append append) {
    for (const auto &[array, count] :
         {std::pair<const char *, int>{"array", kArrayPoints}, {"wholearray", kWholePoints}}) {
        // With n = 1 and "array" this gives CV_Pointf_points_array_X_1, then
        // CV_Pointf_points_array_Y_1, matching the X, Y order in which the insert binds each
        // point.
        for (int n = 1; n <= count; ++n) {
            append(QStringLiteral("CV_Pointf_points_%1_X_%2").arg(QLatin1String(array)).arg(n));
            append(QStringLiteral("CV_Pointf_points_%1_Y_%2").arg(QLatin1String(array)).arg(n));
        }
    }
}

QByteArray ColumnDefinitions() {
    QByteArray list;
    for (int i = 0; i < kFixedCount; ++i)
        list.append(kFixedColumns[i]).append(i == kScoreColumn ? " FLOAT NOT NULL," : " INTEGER NOT NULL,");
    ForEachPointColumn([&](const QString &name) { list.append(name.toLatin1()).append(" FLOAT NOT NULL,"); });
    list.append("score FLOAT NOT NULL");
    return list;
}

// "(<columns>) VALUES(?1,...)": the part of the insert after the table name.
QByteArray InsertTail() {
    // The ID column is left out of the list, so SQLite assigns it.
    QByteArray columns;
    for (const char *name : kFixedColumns) columns.append(name).append(',');
    ForEachPointColumn([&](const QString &name) { columns.append(name.toLatin1()).append(','); });
    columns.append("score");
    QByteArray values;
    // Runs from ?1 to ?167: 18 fixed values, 2 * (6 + 68) = 148 coordinates and the score.
    for (int i = 1; i <= kValueCount; ++i) {
        if (i > 1) values.append(',');
        values.append('?').append(QByteArray::number(i));
    }
    return " (" + columns + ") VALUES(" + values + ')';
}

}  // namespace

// ---- life cycle --------------------------------------------------------------------------------

CAiFaceInfoManager *CAiFaceInfoManager::Instance() { return g_instance.Get(); }

CAiFaceInfoManager *CAiFaceInfoManager::Existing() { return g_instance.Existing(); }

void CAiFaceInfoManager::UnInstance() { g_instance.Destroy(); }

CAiFaceInfoManager::CAiFaceInfoManager() {
    QString folder;
    if (CDataCenter *dc = CDataCenter::Existing()) folder = dc->GetUserDataDir();
    {
        tavro::MutexLock db(&m_dbMutex);
        m_folder = folder;
        // Raised once the store is published: the host may call back from the event.
        const QString notice = OpenLocked();
        if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
    }
    // The thread starts last, when the folder is set and the opening has been tried, so its first
    // insert finds the connection in its final state.
    tavro::NameThread(this, "aiface");
    start(QThread::InheritPriority);
}

// The thread uses the members, so it has to be finished before they are destroyed.
CAiFaceInfoManager::~CAiFaceInfoManager() { Stop(); }

void CAiFaceInfoManager::Stop() {
    {
        // Set under the lock so the thread cannot miss the wake between its check and its wait.
        tavro::MutexLock lock(&m_queueMutex);
        m_stop.store(true, std::memory_order_release);
    }
    m_wake.SignalAll();
    if (!tavro::WaitThread(this, kStopWaitMs)) {
        qCWarning(lcTavroData).noquote()
            << QStringLiteral("The face-record thread did not end within %1 ms; still waiting").arg(kStopWaitMs);
        tavro::JoinThread(this, QStringLiteral("face records"));
    }
    // Swapped out so that the records are freed after the queue mutex is released.
    std::deque<Record> unwritten;
    {
        tavro::MutexLock lock(&m_queueMutex);
        unwritten.swap(m_queue);
    }
    if (!unwritten.empty())
        qCDebug(lcTavroData).noquote()
            << QStringLiteral("%1 queued face records dropped at the stop").arg(unwritten.size());
}

// ---- the database --------------------------------------------------------------------------------

QString CAiFaceInfoManager::DayTableName(const QDate &date) {
    // The underscores keep dates apart: 11 January ends in _1_11, 1 November in _11_1. The name
    // holds only letters, digits and underscores and so can stand unquoted in the SQL text.
    return QStringLiteral("aifce_%1_%2_%3").arg(date.year()).arg(date.month()).arg(date.day());
}

QByteArray CAiFaceInfoManager::CreateTableSql(const QString &table) {
    static const QByteArray columns = ColumnDefinitions();
    return "CREATE TABLE " + table.toLatin1() + " (ID INTEGER PRIMARY KEY AUTOINCREMENT," + columns + ')';
}

void CAiFaceInfoManager::BindUserFolder(const QString &folder) {
    QString notice;
    {
        // Held from the draining to the reopening, so the store's thread cannot write a record
        // into the wrong user's database in between.
        tavro::MutexLock db(&m_dbMutex);
        if (folder == m_folder) return;
        // What was queued so far belongs to the user it was queued under.
        for (;;) {
            Record record;
            {
                // Taken anew for each record, so Enqueue waits for one removal at most and not for
                // a database write. A record added while the loop runs still goes to the old
                // folder.
                tavro::MutexLock lock(&m_queueMutex);
                if (m_queue.empty()) break;
                record = std::move(m_queue.front());
                m_queue.pop_front();
            }
            InsertLocked(*record);
        }
        m_database.Close();
        m_folder = folder;
        notice = OpenLocked();
    }
    // Outside every lock: the host may call back into the store from the event.
    if (!notice.isEmpty()) tavro::NotifyHostErrorLine(notice);
}

bool CAiFaceInfoManager::IsDatabaseOpen() {
    tavro::MutexLock db(&m_dbMutex);
    return m_database.IsOpen();
}

size_t CAiFaceInfoManager::QueuedRecordsForTests() {
    tavro::MutexLock lock(&m_queueMutex);
    return m_queue.size();
}

QString CAiFaceInfoManager::OpenLocked() {
    // A newly opened connection has no day table yet as far as the store knows; the null date
    // makes the next insert on an open database try to create one.
    m_tableDate = QDate();
    // No user yet: no database, and certainly none at the file-system root.
    if (m_folder.isEmpty()) return QString();
    const QString path = m_folder + QStringLiteral("/aiface.db");
    qCDebug(lcTavroData).noquote() << "CAiFaceInfoManager open" << path;
    tavro::MakePrivateFolder(m_folder);
    if (!m_database.Open(path)) return m_database.LastError();
    const QDate today = tavro::Clock::NowLocal().date();
    // Fails harmlessly when the table exists already.
    m_database.Exec(CreateTableSql(DayTableName(today)).constData());
    m_tableDate = today;
    return QString();
}

// ---- records -------------------------------------------------------------------------------------

int32_t CAiFaceInfoManager::Enqueue(const AiFaceInfo *record) {
    if (record == nullptr) return TAVRO_NOTHING;
    // Copied before the lock is taken, which keeps the 4764-byte copy out of the locked section
    // and leaves the caller free to reuse its record.
    auto copy = std::make_unique<AiFaceInfo>(*record);
    {
        tavro::MutexLock lock(&m_queueMutex);
        // Nothing reads the queue of a stopped store any more.
        if (m_stop.load(std::memory_order_acquire)) return TAVRO_NOTHING;
        m_queue.push_back(std::move(copy));
    }
    m_wake.Signal();
    return TAVRO_SUCCESS;
}

// Bypasses the queue and writes on the caller's thread, so this record can get a lower ID than
// records queued before it.
int32_t CAiFaceInfoManager::insertAiFaceInfo(const AiFaceInfo &record) {
    tavro::MutexLock db(&m_dbMutex);
    InsertLocked(record);
    return TAVRO_SUCCESS;
}

void CAiFaceInfoManager::InsertLocked(const AiFaceInfo &record) {
    static const QByteArray tail = InsertTail();
    // Read once, so the table made and the table inserted into are the same even at midnight. The
    // day is that of the writing: a record queued at 23:59 and written after midnight lands in the
    // new day's table.
    const QDate today = tavro::Clock::NowLocal().date();
    const QString table = DayTableName(today);
    if (m_database.IsOpen() && today != m_tableDate) {
        // The first record of a new day makes its table (which may exist already).
        m_database.Exec(CreateTableSql(table).constData());
        m_tableDate = today;
    }
    // Prepared for each record because a table name cannot be a bound parameter and changes with
    // the day.
    tavro::SqliteStatement insert = m_database.Prepare(("INSERT INTO " + table.toLatin1() + tail).constData());
    // In column order; the 0 at index 4 only fills the place of the float score, which the loop
    // below binds from the record instead.
    const int32_t fixed[kFixedCount] = {record.CV_Rect_left,
                                        record.CV_Rect_top,
                                        record.CV_Rect_right,
                                        record.CV_Rect_bottom,
                                        0,
                                        record.points_count,
                                        record.yaw,
                                        record.pitch,
                                        record.roll,
                                        record.eye_dist,
                                        record.FaceID,
                                        record.CV_Attribute_glasses,
                                        record.CV_Attribute_male,
                                        record.CV_Attribute_smiling,
                                        record.CV_Attribute_hat,
                                        record.CV_Attribute_age,
                                        record.CV_Attribute_glasses_count,
                                        record.CV_Attribute_male_count};
    // Floats are bound as doubles, which hold every float exactly.
    bool bound = true;
    int position = 1;
    // The bind call stands before "&& bound", so it runs and advances the position even after an
    // earlier failure.
    const auto bindFloat = [&](float value) { bound = insert.BindDouble(position++, value) && bound; };
    for (int i = 0; i < kFixedCount; ++i) {
        if (i == kScoreColumn)
            bindFloat(record.CV_Rect_score);
        else
            bound = insert.BindInt(position++, fixed[i]) && bound;
    }
    // Positions 19 to 30 take these six points, 31 to 166 the 68 points of the next loop, and 167
    // the score.
    for (const AiFacePoint &point : record.points_array) {
        bindFloat(point.X);
        bindFloat(point.Y);
    }
    for (const AiFacePoint &point : record.points_wholearray) {
        bindFloat(point.X);
        bindFloat(point.Y);
    }
    bindFloat(record.score);
    // A failed bind skips the execution, so no row is written with a value left unbound.
    if (!bound || !insert.Execute())
        qCDebug(lcTavroData).noquote() << "CAiFaceInfoManager::insertAiFaceInfo" << m_database.LastError();
}

bool CAiFaceInfoManager::WriteNextQueued() {
    tavro::MutexLock db(&m_dbMutex);
    Record record;
    {
        tavro::MutexLock lock(&m_queueMutex);
        if (m_queue.empty()) return false;
        record = std::move(m_queue.front());
        m_queue.pop_front();
    }
    InsertLocked(*record);
    return true;
}

void CAiFaceInfoManager::run() {
    tavro::LibraryThreadScope scope(this);
    while (!m_stop.load(std::memory_order_acquire)) {
        // Called without the queue mutex, since it takes the connection mutex first. The stop flag
        // is checked again after each record, so a stop leaves the rest of the queue to be dropped
        // by Stop.
        if (WriteNextQueued()) continue;
        // Released at the end of each pass, before the next write. The wait repeats its check, so
        // a wake that finds the queue empty does no harm.
        tavro::MutexLock lock(&m_queueMutex);
        while (!m_stop.load(std::memory_order_acquire) && m_queue.empty()) m_wake.Wait(&m_queueMutex);
    }
    tavro::MutexLock db(&m_dbMutex);
    m_database.Close();
}
