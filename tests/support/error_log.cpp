/*
 * Joins the log files without separators; a file that cannot be opened is left out, and a missing
 * folder gives an empty array.
 */
#include "support/error_log.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

namespace tavro_test {

QByteArray ReadErrorLog(const TempHome &home) {
    QByteArray all;
    const QDir dir(home.File(QStringLiteral("ErrorLog")));
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile f(dir.filePath(name));
        if (f.open(QIODevice::ReadOnly)) all += f.readAll();
    }
    return all;
}

}  // namespace tavro_test
