// Writing the library's INI settings files without losing one that cannot be read.
//
// QSettings reads past the lines of a file it does not understand and leaves them out when it
// writes the file back, so a damaged file would come back as the little that was understood. Every
// write of a settings file goes through WriteSettings, which first moves such a file aside.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <utility>
#include <vector>

namespace tavro {

using SettingValues = std::vector<std::pair<QString, QVariant>>;

// The application's settings file, config.ini in the application folder (see settings_paths.h).
QString AppConfigPath();

// True when QSettings reads the text of an INI file whole: UTF-8 (a leading byte-order mark
// allowed) without NUL bytes, where every line is blank, a ';' comment, a section header "[name]"
// or "key=value" with a key, no quoted text runs on past its line and no line is continued with a
// backslash. Every file that QSettings itself writes is clean.
bool SettingsTextIsClean(const QByteArray &text);

// Sets the keys ("Group/Key") of the INI file at `path` to the values and keeps every other key it
// holds; the file is left readable and writable by its owner only (the application's file holds
// password keys). An existing file whose text is not clean is first moved aside (see MoveAside in
// damaged_file.h); that is written to the error log and raised as host event (7, 0), once the
// caller's locks are let go, and the new file holds what QSettings understood of the old one and
// the new values. False, with the reason in `failure` (never a value), when the file cannot be read
// or moved aside or the values could not be stored. Safe to call from any thread; a caller that
// holds a lock holds it inside a DeferredRaises scope (every tavro::MutexLock is one).
bool WriteSettings(const QString &path, const SettingValues &values, QString *failure);

}  // namespace tavro
