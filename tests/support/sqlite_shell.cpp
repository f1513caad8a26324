/*
 * Passes SQL to the sqlite3 tool through RunTool and hands its printed text back whole or split
 * into rows.
 */
#include "support/sqlite_shell.h"

#include "support/run_tool.h"

namespace tavro_test {

std::string Sqlite3(const QString &db, const std::string &sql) {
    const ToolRun shell = RunTool("sqlite3", {"-batch", "-cmd", ".timeout 5000", db.toStdString(), sql}, {"", 10000});
    if (!shell.Ok()) return "sqlite3 failed: " + shell.Failure();
    return Trimmed(shell.out);
}

QStringList Sqlite3Rows(const QString &db, const std::string &sql) {
    const std::string out = Sqlite3(db, sql);
    // Only a prefix counts as failure, so this text further into a row passes.
    if (out.rfind("sqlite3 failed: ", 0) == 0) return {QString::fromStdString(out)};
    return QString::fromStdString(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace tavro_test
