/*
 * Rewrites an INI file through QSettings while keeping what a damaged one still holds.
 * WriteSettings reads the raw bytes first and has SettingsTextIsClean judge them line by line. A
 * file that fails is read again for the keys QSettings understood, moved aside, and made anew from
 * those keys and the new values. One mutex spans the whole sequence, so that the check, the move
 * and the rewrite concern the same file.
 */
#include "data/settings_file.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringDecoder>

#include "common/app_paths.h"
#include "common/ini_file.h"
#include "common/mutex.h"
#include "common/write_log_thread.h"
#include "data/damaged_file.h"
#include "data/data_center.h"
#include "data/settings_paths.h"

namespace tavro {

namespace {

// One writer of settings files at a time: a second one must find the file the first has written,
// not move aside or rewrite it meanwhile.
tavro::Mutex &WriteMutex() {
    static tavro::Mutex mutex;
    return mutex;
}

// Line ends are absent here because SettingsTextIsClean has already cut the text at them.
bool IsIniSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

QByteArrayView Trimmed(QByteArrayView line) {
    while (!line.isEmpty() && IsIniSpace(line.front())) line = line.sliced(1);
    while (!line.isEmpty() && IsIniSpace(line.back())) line.chop(1);
    return line;
}

// One line (without its terminator) as QSettings reads it alone.
bool LineIsClean(QByteArrayView raw) {
    const QByteArrayView line = Trimmed(raw);
    // A blank line also comes from "\r\n", since the text is cut at both characters.
    if (line.isEmpty() || line.front() == ';') return true;
    if (line.front() == '[') {
        const qsizetype close = line.indexOf(']');
        if (close < 0) return false;
        // Only a comment may follow a header: "[A] ; note" passes, "[A] x=1" does not.
        const QByteArrayView rest = Trimmed(line.sliced(close + 1));
        return rest.isEmpty() || rest.front() == ';';
    }
    bool inQuotes = false;
    qsizetype equals = -1;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Skipping the escaped character keeps \" from ending a quoted text: in k="a\"b" only the
        // outer two quotes toggle the flag.
        if (c == '\\') {
            // An escape takes the next character; one at the very end continues the line.
            if (++i == line.size()) return false;
        } else if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == '=' && !inQuotes && equals < 0) {
            // The first unquoted "=" splits key from value, so k=a=b has the key k.
            equals = i;
        }
    }
    return !inQuotes && equals > 0 && !Trimmed(line.first(equals)).isEmpty();
}

// The application's settings file holds secrets: it is made (empty) with owner-only permissions
// before QSettings writes it, since QSettings keeps the permissions of the file it replaces.
void MakePrivate(const QString &path) {
    QFile file(path);
    // NewOnly makes the open fail when the file has appeared since the check, so its contents are
    // not truncated.
    if (!file.exists() && file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace

QString AppConfigPath() { return AppSettingsPath(); }

bool SettingsTextIsClean(const QByteArray &text) {
    if (text.contains('\0')) return false;
    QByteArrayView body(text);
    if (body.startsWith("\xEF\xBB\xBF")) body = body.sliced(3);
    // Stateless makes a multi-byte sequence cut off at the end of the text an error, instead of
    // one that waits for more input.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    [[maybe_unused]] const QString decoded = utf8.decode(body);
    if (utf8.hasError()) return false;
    qsizetype start = 0;
    while (start <= body.size()) {
        qsizetype end = start;
        while (end < body.size() && body[end] != '\n' && body[end] != '\r') ++end;
        if (!LineIsClean(body.sliced(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

bool WriteSettings(const QString &path, const SettingValues &values, QString *failure) {
    tavro::MutexLock lock(&WriteMutex());
    const QString name = QFileInfo(path).fileName();
    QString aside;
    SettingValues carried;
    if (QFile::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            if (failure != nullptr) *failure = QStringLiteral("%1 cannot be read").arg(name);
            return false;
        }
        const QByteArray text = file.readAll();
        file.close();
        if (!SettingsTextIsClean(text)) {
            {
                // The block ends this reader before the file is moved.
                tavro::IniFile old(path);
                for (const QString &key : old->allKeys()) carried.emplace_back(key, old->value(key));
            }
            aside = MoveAside(path);
            if (aside.isEmpty()) {
                if (failure != nullptr) {
                    *failure = QStringLiteral("%1 cannot be parsed and cannot be moved aside").arg(name);
                }
                // Nothing has been written yet, so the damaged file stays as it was.
                return false;
            }
        }
    }

    MakePrivate(path);
    bool stored = false;
    {
        tavro::IniFile settings(path);
        // Carried keys go in first, so that a new value for the same key wins.
        for (const auto &entry : carried) settings->setValue(entry.first, entry.second);
        for (const auto &entry : values) settings->setValue(entry.first, entry.second);
        // setValue only changes values in memory; a failure to write the file shows in status()
        // after the sync.
        settings->sync();
        stored = settings->status() == QSettings::NoError;
    }
    MakePrivate(path);

    if (!aside.isEmpty()) {
        const QString line = QStringLiteral(
                                 "%1 cannot be parsed: it was moved aside to %2 and a new %1 was written with the "
                                 "settings that could be read")
                                 .arg(name, QFileInfo(aside).fileName());
        CWriteLogThread::Log(line);
        NotifyHostErrorLine(line);
    }
    if (!stored && failure != nullptr) *failure = QStringLiteral("%1 cannot be written").arg(name);
    return stored;
}

}  // namespace tavro
