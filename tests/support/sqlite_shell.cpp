#include "support/sqlite_shell.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>

namespace tavro_test {

std::string Sqlite3(const QString &db, const std::string &sql) {
    QProcess shell;
    shell.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), QStringLiteral("-cmd"),
                                            QStringLiteral(".timeout 5000"), db, QString::fromStdString(sql)});
    if (!shell.waitForFinished(10000) || shell.exitCode() != 0)
        return "sqlite3 failed: " + shell.readAllStandardError().toStdString();
    QByteArray out = shell.readAllStandardOutput();
    while (out.endsWith('\n')) out.chop(1);
    return out.toStdString();
}

}  // namespace tavro_test
