#include "data/damaged_file.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QFile>

#include "common/sqlite_db.h"

namespace tavro {

namespace {

// More tries than one second's worth of moves of one file will ever need.
constexpr int kMaxAsideNames = 1000;

// SQLite's companion files of a database, named by appending these to its path.
const char *const kDatabaseCompanions[] = {"-journal", "-wal"};

bool IsDamageCode(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

}  // namespace

QString MoveAside(const QString &path) {
    if (!QFile::exists(path)) return QString();
    const QString base =
        path + QStringLiteral(".damaged-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    for (int n = 1; n <= kMaxAsideNames; ++n) {
        const QString target = n == 1 ? base : base + QStringLiteral("-%1").arg(n);
        if (QFile::exists(target)) continue;
        // QFile::rename never replaces an existing file: a name taken meanwhile makes it fail,
        // and the next name is tried.
        if (QFile::rename(path, target)) return target;
        if (!QFile::exists(path)) return QString();
    }
    return QString();
}

QString MoveDatabaseAside(const QString &path) {
    const QString aside = MoveAside(path);
    if (aside.isEmpty()) return aside;
    for (const char *suffix : kDatabaseCompanions) {
        const QString companion = path + QLatin1String(suffix);
        if (QFile::exists(companion)) QFile::rename(companion, aside + QLatin1String(suffix));
    }
    return aside;
}

bool IsDamagedDatabase(SqliteDatabase &db, QString *why) {
    SqliteStatement check = db.Prepare("PRAGMA quick_check");
    if (!check.IsValid()) {
        if (!IsDamageCode(db.LastErrorCode())) return false;
        if (why != nullptr) *why = db.LastError();
        return true;
    }
    const int rc = check.Step();
    if (rc == SQLITE_ROW) {
        const QString verdict = check.ColumnText(0);
        if (verdict == QLatin1String("ok")) return false;
        if (why != nullptr) *why = verdict;
        return true;
    }
    if (rc == SQLITE_DONE || !IsDamageCode(rc & 0xFF)) return false;
    if (why != nullptr) *why = db.LastError();
    return true;
}

}  // namespace tavro
