/*
 * Keeps one SQLite connection bound to a user's folder and gives the project stores their
 * transactions, statement helpers, logging and host events. Bind comes first; while it has left no
 * file open, InTransaction refuses to run.
 */
#include "data/project_store.h"

#include <sqlite3.h>

#include <QDebug>
#include <QDir>

#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/private_files.h"
#include "common/write_log_thread.h"
#include "data/damaged_file.h"
#include "data/data_center.h"

namespace tavro {

bool ProjectDatabase::Bind(const QString &folder, QString *notice) {
    // `m_bound` tells a first binding to an empty folder from no binding at all. A folder whose
    // open failed counts as bound, so binding it again does not retry.
    if (m_bound && folder == m_folder) return false;
    m_database.Close();
    m_folder = folder;
    m_bound = true;
    // No user yet: no database, and certainly none at the file-system root.
    if (m_folder.isEmpty()) return true;

    const QString path = m_folder + QLatin1Char('/') + QLatin1String(m_fileName);
    qCDebug(lcTavroData).noquote() << "project store open" << path;
    tavro::MakePrivateFolder(m_folder);
    if (!m_database.Open(path)) {
        const QString error = m_database.LastError();
        Log(QStringLiteral("database %1 open failed, last error = %2").arg(QLatin1String(m_label), error));
        *notice = error;
        return true;
    }
    QString why;
    // Checked before the statements below, since switching the journal mode and creating tables
    // would change the file.
    if (IsDamagedDatabase(m_database, &why)) {
        // Left exactly as it is for an operator; the store works as if it could not be opened.
        m_database.Close();
        const QString line = QStringLiteral("database %1 is damaged and left unchanged, path = %2, last error = %3")
                                 .arg(QLatin1String(m_label), path, why);
        Log(line);
        *notice = line;
        return true;
    }
    // Write-ahead logging with full sync: a commit reaches the disk before it is reported as done.
    m_database.Exec("PRAGMA journal_mode=WAL");
    m_database.Exec("PRAGMA synchronous=FULL");
    // Each fails harmlessly when its table exists already.
    m_database.Exec(m_createProjects);
    m_database.Exec(m_createVideo);
    return true;
}

bool ProjectDatabase::InTransaction(const std::function<bool()> &body) {
    if (!m_database.IsOpen()) return false;
    // A transaction left open by a rollback that failed earlier is ended before a new one begins.
    if (m_database.InTransaction()) m_database.Exec("ROLLBACK");
    if (!m_database.Exec("BEGIN")) {
        Log(QStringLiteral("database %1 begin failed: %2").arg(QLatin1String(m_label), m_database.LastError()));
        return false;
    }
    // COMMIT is skipped when the body fails. A failed COMMIT falls through to the rollback as
    // well.
    if (body() && m_database.Exec("COMMIT")) return true;
    // Logged before the ROLLBACK, which may replace the last error.
    qCDebug(lcTavroData).noquote() << m_label << "write rolled back:" << m_database.LastError();
    m_database.Exec("ROLLBACK");
    return false;
}

bool ProjectDatabase::Run(SqliteStatement &stmt, const char *what) {
    if (stmt.Execute()) return true;
    Log(QStringLiteral("database %1: %2 statement failed: %3")
            .arg(QLatin1String(m_label), QLatin1String(what), m_database.LastError()));
    return false;
}

// Reads the first row only; a query without rows gives nullopt, just like a failed one.
std::optional<int64_t> ProjectDatabase::QueryInt64(const char *sql) {
    SqliteStatement stmt = m_database.Prepare(sql);
    if (stmt.Step() != SQLITE_ROW) return std::nullopt;
    return stmt.ColumnInt64(0);
}

// These two let the store template test step results without naming SQLite's codes.
bool ProjectDatabase::IsRow(int rc) { return rc == SQLITE_ROW; }
bool ProjectDatabase::IsDone(int rc) { return rc == SQLITE_DONE; }

void ProjectDatabase::Log(const QString &line) const { CWriteLogThread::Log(line); }

void ProjectDatabase::RaiseErrorLine(const QString &text) { NotifyHostErrorLine(text); }

// Without an existing host link the event is dropped. The record travels as a pointer, not a copy,
// so the caller must keep it alive during the call.
void ProjectDatabase::RaiseViewRemoved(const ViewProjectInfo *record) {
    if (IHostLink *hub = tavro::HostLink().Existing())
        hub->NotifyHost(EVENT_WINDOW, EVT_WND_VIEW_REMOVED, -1, -1, -1, reinterpret_cast<intptr_t>(record), 0, 0);
}

}  // namespace tavro
