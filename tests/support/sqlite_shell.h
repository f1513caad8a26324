// The sqlite3 shell as the outside reader of the library's database files.
#pragma once

#include <QString>
#include <QStringList>
#include <string>

namespace tavro_test {

// Runs one statement (or dot command) of the sqlite3 shell on a database file and returns its
// output without the trailing line breaks, or "sqlite3 failed: " and the shell's error text. The
// shell waits up to five seconds for a lock: the library may be writing the file at that moment.
std::string Sqlite3(const QString &db, const std::string &sql);

// The rows a query prints, one text per row (columns joined by "|"); a failure is one row saying so.
QStringList Sqlite3Rows(const QString &db, const std::string &sql);

}  // namespace tavro_test
