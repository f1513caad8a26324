// A small RAII layer over SQLite's C API for the library's stores: one database connection and its
// prepared statements. Every value of a statement is bound as a parameter; texts travel as UTF-8
// and an empty text is bound as an empty text, never as NULL.
//
// A connection is not guarded here: each store uses its one connection under its own mutex, which
// also keeps the last error text of the connection meaningful.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

namespace tavro {

class SqliteDatabase;

// One prepared statement, finalized when it goes out of scope.
class SqliteStatement {
public:
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(SqliteStatement &&other) noexcept;
    SqliteStatement &operator=(SqliteStatement &&other) noexcept;
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    // False when the statement could not be prepared; every call below then fails harmlessly.
    bool IsValid() const { return m_stmt != nullptr; }

    // Parameter positions count from 1, as in SQL ("?1").
    bool BindInt(int position, int32_t value);
    bool BindInt64(int position, int64_t value);
    // A NaN is bound as NULL (SQLite has no NaN); infinities are kept.
    bool BindDouble(int position, double value);
    bool BindText(int position, const QString &value);
    // A text already in UTF-8.
    bool BindUtf8(int position, const QByteArray &utf8);

    // One step: SQLITE_ROW, SQLITE_DONE or an error code (SQLITE_MISUSE when not valid).
    int Step();
    // Runs a statement that returns no rows to its end; true when it completed.
    bool Execute();
    // Rewinds the statement for another run; the bindings are kept.
    bool Reset();
    void Finalize();

    // Columns count from 0. A column outside the row reads as NULL: 0 or an empty text.
    int ColumnCount() const;
    bool ColumnIsNull(int column) const;
    // True when the column holds an integer (not a text, a real, a blob or NULL, which the number
    // readers below would turn into some number).
    bool ColumnIsInteger(int column) const;
    int32_t ColumnInt(int column) const;
    int64_t ColumnInt64(int column) const;
    QString ColumnText(int column) const;
    QByteArray ColumnUtf8(int column) const;

private:
    friend class SqliteDatabase;
    SqliteStatement(sqlite3_stmt *stmt, SqliteDatabase *owner) : m_stmt(stmt), m_owner(owner) {}
    bool HasColumn(int column) const;

    sqlite3_stmt *m_stmt = nullptr;
    SqliteDatabase *m_owner = nullptr;
    // The next step starts a run of the statement (see the fault seam below).
    bool m_runStarts = true;
};

// One connection to a database file, closed when it goes out of scope.
class SqliteDatabase {
public:
    SqliteDatabase() = default;
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    // Opens the file for reading and writing, creating it when missing (the folder must exist).
    // A connection already open is closed first. False when the file cannot be opened; LastError
    // then tells why.
    bool Open(const QString &path);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }
    QString Path() const { return m_path; }

    // The error text of the last failed call on this connection (or of the failed open).
    QString LastError() const;
    // SQLite's primary result code of the same failure (SQLITE_NOTADB, SQLITE_CORRUPT...).
    int LastErrorCode() const;

    // Runs a fixed statement that takes no values. False on failure (LastError tells why).
    bool Exec(const char *sql);
    // Prepares a statement; the result is not valid when the connection is closed or the SQL is
    // refused.
    SqliteStatement Prepare(const char *sql);
    // The row id of the last successful INSERT on this connection.
    int64_t LastInsertRowId() const;
    // A transaction is open on this connection (one whose COMMIT or ROLLBACK failed stays open).
    bool InTransaction() const;

private:
    friend class SqliteStatement;
    // The fault seam's verdict on a statement run starting now; false when the run must fail.
    bool RunAllowed();

    sqlite3 *m_db = nullptr;
    QString m_path;
    QString m_fileName;
    QString m_lastError;
    int m_lastErrorCode = 0;
    // The last call failed by the fault seam rather than by SQLite.
    bool m_injectedFailure = false;
};

// ---- test seam: failing database files ---------------------------------------------------------
//
// Tests make chosen statements on one database file fail, as a full or failing disk would, to show
// that a store reports the failure and keeps its memory as the file is. A file is named by its
// file name ("recordplan.db"), which matches every connection to a file of that name, or by its
// full path. A statement run is one Exec, or the first Step of a prepared statement after it was
// prepared or reset; runs are counted per file from the call that set the plan.
struct SqliteFaultPlan {
    // Runs number failFirst (counted from 1) to failFirst + failCount - 1 fail with SQLITE_IOERR
    // without touching the file; failCount -1 fails every run from failFirst on; 0 fails none.
    int failFirst = 0;
    int failCount = 0;
    // Connections opened to the file from now on open it read-only (and a missing file then fails
    // to open).
    bool readOnly = false;
};
void SetSqliteFaultPlanForTests(const QString &file, const SqliteFaultPlan &plan);
// The statement runs counted on the file since its plan was set; 0 for a file without a plan.
int SqliteStatementRunsForTests(const QString &file);
void ClearSqliteFaultPlansForTests();

}  // namespace tavro
