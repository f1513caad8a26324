/*
 * Finds the path of a settings file, accepting a name that differs only in case when the exact one
 * is absent. The user and application lookups share SettingsFilePath and pass it their own folder
 * and file name.
 */
#include "data/settings_paths.h"

#include <QDir>
#include <QFileInfo>

#include "common/app_paths.h"

namespace tavro {

const char kUserSettingsName[] = "Config.ini";
const char kAppSettingsName[] = "config.ini";

QString SettingsFilePath(const QString &folder, const char *name) {
    const QString wanted = QString::fromLatin1(name);
    const QString exact = folder + QLatin1Char('/') + wanted;
    if (QFileInfo(exact).isFile()) return exact;
    const QDir dir(folder);
    // Sorted, so that with several spellings the choice does not depend on directory order.
    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &file : files)
        if (file.compare(wanted, Qt::CaseInsensitive) == 0) return dir.filePath(file);
    return exact;
}

QString UserSettingsPath(const QString &userDataDir) {
    return SettingsFilePath(userDataDir.isEmpty() ? AppDir() : userDataDir, kUserSettingsName);
}

QString AppSettingsPath() { return SettingsFilePath(AppDir(), kAppSettingsName); }

}  // namespace tavro
