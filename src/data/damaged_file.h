// Files of the library that cannot be read any more: how they are recognised and kept.
//
// A damaged file is never deleted or overwritten: it is renamed beside itself, so that an operator
// can look at it or restore it, and the library goes on with a new file where one is needed.
#pragma once

#include <QString>

namespace tavro {

class SqliteDatabase;

// Renames the file to "<path>.damaged-<yyyyMMdd-hhmmss>" (local time), with "-2", "-3"... added
// when a file of that name exists already: an earlier copy is never replaced. The new path, or an
// empty text when the file could not be renamed (it is then where it was).
QString MoveAside(const QString &path);

// Moves a damaged SQLite database aside with MoveAside, and its rollback journal and write-ahead
// log, when there are any, beside it under the same new name ("<new path>-journal"...), so that a
// new database at the old path never picks them up. The database's new path, or an empty text.
QString MoveDatabaseAside(const QString &path);

// True when the open database cannot be used: SQLite finds that the file is not a database or is
// malformed, or its quick check reports a fault. `why` then tells which. A database that is only
// busy or locked by another program is not damaged.
bool IsDamagedDatabase(SqliteDatabase &db, QString *why);

}  // namespace tavro
