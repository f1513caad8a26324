// Where the library's INI settings files are. A user's folder may hold the per-user file under any
// spelling of its name (a folder copied from a case-insensitive file system holds "config.ini"
// where this library makes "Config.ini"); every reader and writer of a settings file finds it here,
// so that what one writes the next reads, whatever the spelling.
#pragma once

#include <QString>

namespace tavro {

// The names this library gives the files it creates.
extern const char kUserSettingsName[];  // "Config.ini", in the user's folder
extern const char kAppSettingsName[];   // "config.ini", in the application folder

// The settings file `name` in `folder`: the file of exactly that name when it exists, else the first
// file (in name order) whose name equals it ignoring case, else the path at which a file of that
// name is to be created.
QString SettingsFilePath(const QString &folder, const char *name);

// The per-user settings file: in the user's data folder, or in the application folder when no user
// folder is set.
QString UserSettingsPath(const QString &userDataDir);

// The application's settings file in the application folder.
QString AppSettingsPath();

}  // namespace tavro
