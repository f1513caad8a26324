#include "common/sqlite_db.h"

#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <map>

#include "common/mutex.h"
#include "common/private_files.h"

namespace tavro {

namespace {

// How long a statement waits for a lock held by another connection to the same file (another
// client sharing the folder) before it fails.
constexpr int kBusyTimeoutMs = 2000;

const char kInjectedFailureText[] = "disk I/O error (injected by a test)";

// The fault seam's plans by file name or path, with the runs counted since each was set. The flag
// keeps the seam off every production path's way: nothing is locked while no plan is set.
struct ArmedPlan {
    tavro::SqliteFaultPlan plan;
    int runs = 0;
};
std::atomic<bool> g_plansArmed{false};
tavro::Mutex g_planMutex;
std::map<QString, ArmedPlan> g_plans GUARDED_BY(g_planMutex);

ArmedPlan *FindPlanLocked(const QString &path, const QString &fileName) REQUIRES(g_planMutex) {
    auto it = g_plans.find(path);
    if (it == g_plans.end()) it = g_plans.find(fileName);
    return it != g_plans.end() ? &it->second : nullptr;
}

}  // namespace

void SetSqliteFaultPlanForTests(const QString &file, const SqliteFaultPlan &plan) {
    tavro::MutexLock lock(&g_planMutex);
    g_plans[file] = ArmedPlan{plan, 0};
    g_plansArmed.store(true);
}

int SqliteStatementRunsForTests(const QString &file) {
    tavro::MutexLock lock(&g_planMutex);
    const auto it = g_plans.find(file);
    return it != g_plans.end() ? it->second.runs : 0;
}

void ClearSqliteFaultPlansForTests() {
    tavro::MutexLock lock(&g_planMutex);
    g_plans.clear();
    g_plansArmed.store(false);
}

bool SqliteDatabase::RunAllowed() {
    m_injectedFailure = false;
    if (!g_plansArmed.load(std::memory_order_relaxed)) return true;
    tavro::MutexLock lock(&g_planMutex);
    ArmedPlan *armed = FindPlanLocked(m_path, m_fileName);
    if (armed == nullptr) return true;
    const int run = ++armed->runs;
    const SqliteFaultPlan &plan = armed->plan;
    const bool fails = plan.failCount != 0 && plan.failFirst > 0 && run >= plan.failFirst &&
                       (plan.failCount < 0 || run < plan.failFirst + plan.failCount);
    m_injectedFailure = fails;
    return !fails;
}

// ---- SqliteStatement ---------------------------------------------------------------------------

SqliteStatement::~SqliteStatement() { Finalize(); }

SqliteStatement::SqliteStatement(SqliteStatement &&other) noexcept
    : m_stmt(other.m_stmt), m_owner(other.m_owner), m_runStarts(other.m_runStarts) {
    other.m_stmt = nullptr;
}

SqliteStatement &SqliteStatement::operator=(SqliteStatement &&other) noexcept {
    if (this != &other) {
        Finalize();
        m_stmt = other.m_stmt;
        m_owner = other.m_owner;
        m_runStarts = other.m_runStarts;
        other.m_stmt = nullptr;
    }
    return *this;
}

void SqliteStatement::Finalize() {
    if (m_stmt != nullptr) sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
}

bool SqliteStatement::BindInt(int position, int32_t value) {
    return m_stmt != nullptr && sqlite3_bind_int(m_stmt, position, value) == SQLITE_OK;
}

bool SqliteStatement::BindInt64(int position, int64_t value) {
    return m_stmt != nullptr && sqlite3_bind_int64(m_stmt, position, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
}

bool SqliteStatement::BindDouble(int position, double value) {
    return m_stmt != nullptr && sqlite3_bind_double(m_stmt, position, value) == SQLITE_OK;
}

bool SqliteStatement::BindText(int position, const QString &value) { return BindUtf8(position, value.toUtf8()); }

bool SqliteStatement::BindUtf8(int position, const QByteArray &utf8) {
    if (m_stmt == nullptr) return false;
    // A null data pointer would bind NULL; an empty text must stay an empty text.
    const char *data = utf8.isEmpty() ? "" : utf8.constData();
    return sqlite3_bind_text(m_stmt, position, data, static_cast<int>(utf8.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

int SqliteStatement::Step() {
    if (m_stmt == nullptr) return SQLITE_MISUSE;
    if (m_runStarts) {
        m_runStarts = false;
        if (m_owner != nullptr && !m_owner->RunAllowed()) return SQLITE_IOERR;
    }
    return sqlite3_step(m_stmt);
}

bool SqliteStatement::Execute() {
    int rc = Step();
    while (rc == SQLITE_ROW) rc = Step();
    return rc == SQLITE_DONE;
}

bool SqliteStatement::Reset() {
    m_runStarts = true;
    return m_stmt != nullptr && sqlite3_reset(m_stmt) == SQLITE_OK;
}

int SqliteStatement::ColumnCount() const { return m_stmt != nullptr ? sqlite3_data_count(m_stmt) : 0; }

bool SqliteStatement::HasColumn(int column) const { return column >= 0 && column < ColumnCount(); }

bool SqliteStatement::ColumnIsNull(int column) const {
    return !HasColumn(column) || sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

bool SqliteStatement::ColumnIsInteger(int column) const {
    return HasColumn(column) && sqlite3_column_type(m_stmt, column) == SQLITE_INTEGER;
}

int32_t SqliteStatement::ColumnInt(int column) const {
    return HasColumn(column) ? static_cast<int32_t>(sqlite3_column_int(m_stmt, column)) : 0;
}

int64_t SqliteStatement::ColumnInt64(int column) const {
    return HasColumn(column) ? static_cast<int64_t>(sqlite3_column_int64(m_stmt, column)) : 0;
}

QByteArray SqliteStatement::ColumnUtf8(int column) const {
    if (!HasColumn(column)) return QByteArray();
    const unsigned char *text = sqlite3_column_text(m_stmt, column);
    const int bytes = sqlite3_column_bytes(m_stmt, column);
    if (text == nullptr || bytes <= 0) return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(text), bytes);
}

QString SqliteStatement::ColumnText(int column) const { return QString::fromUtf8(ColumnUtf8(column)); }

// ---- SqliteDatabase ----------------------------------------------------------------------------

SqliteDatabase::~SqliteDatabase() { Close(); }

bool SqliteDatabase::Open(const QString &path) {
    Close();
    m_path = path;
    m_fileName = QFileInfo(path).fileName();
    m_lastError.clear();
    m_lastErrorCode = 0;
    m_injectedFailure = false;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (g_plansArmed.load()) {
        tavro::MutexLock lock(&g_planMutex);
        const ArmedPlan *armed = FindPlanLocked(m_path, m_fileName);
        if (armed != nullptr && armed->plan.readOnly) flags = SQLITE_OPEN_READONLY;
    }
    // A new database file is the user's alone (it may hold enciphered passwords); SQLite gives its
    // journal and write-ahead log the database file's permissions.
    if ((flags & SQLITE_OPEN_CREATE) != 0) tavro::CreatePrivateFile(path);
    sqlite3 *db = nullptr;
    const QByteArray file = QFile::encodeName(path);
    const int rc = sqlite3_open_v2(file.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        m_lastError = db != nullptr ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
        m_lastErrorCode = rc & 0xFF;
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    m_db = db;
    return true;
}

void SqliteDatabase::Close() {
    if (m_db == nullptr) return;
    // Statements are finalized by their owners before this; sqlite3_close_v2 defers the close
    // until the last one is, should one still be alive.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

int SqliteDatabase::LastErrorCode() const {
    if (m_injectedFailure) return SQLITE_IOERR;
    if (m_db != nullptr) return sqlite3_errcode(m_db) & 0xFF;
    return m_lastErrorCode != 0 ? m_lastErrorCode : SQLITE_MISUSE;
}

QString SqliteDatabase::LastError() const {
    if (m_injectedFailure) return QString::fromLatin1(kInjectedFailureText);
    if (m_db != nullptr) return QString::fromUtf8(sqlite3_errmsg(m_db));
    if (!m_lastError.isEmpty()) return m_lastError;
    return QStringLiteral("database is not open");
}

bool SqliteDatabase::Exec(const char *sql) {
    m_injectedFailure = false;
    if (m_db == nullptr || sql == nullptr) return false;
    if (!RunAllowed()) return false;
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

SqliteStatement SqliteDatabase::Prepare(const char *sql) {
    m_injectedFailure = false;
    if (m_db == nullptr || sql == nullptr) return SqliteStatement();
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return SqliteStatement();
    }
    return SqliteStatement(stmt, this);
}

bool SqliteDatabase::InTransaction() const { return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0; }

int64_t SqliteDatabase::LastInsertRowId() const {
    return m_db != nullptr ? static_cast<int64_t>(sqlite3_last_insert_rowid(m_db)) : 0;
}

}  // namespace tavro
