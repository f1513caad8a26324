// One INI file opened through QSettings while no other thread of the process has one open.
//
// QSettings objects of one file share a cache inside Qt, guarded by Qt's own locks. The library
// reads config.ini from the login threads while the data centre writes it, and a host (or a test)
// may read it at the same time; opening every one through here makes those uses take turns on a
// lock of the library's own, so a write is never seen half made and the order of the uses is
// visible to the tools that check the library's threads.
#pragma once

#include <QSettings>
#include <QString>

#include "common/mutex.h"

namespace tavro {

// The lock every IniFile holds; recursive so that a helper may open the file again while its
// caller has it open.
tavro::RecursiveMutex &IniFileMutex();

class IniFile {
public:
    explicit IniFile(const QString &path) : m_lock(&IniFileMutex()), m_settings(path, QSettings::IniFormat) {}
    IniFile(const IniFile &) = delete;
    IniFile &operator=(const IniFile &) = delete;

    QSettings *operator->() { return &m_settings; }
    QSettings &operator*() { return m_settings; }

private:
    // Declared first: taken before the settings open and let go after they are written back.
    tavro::RecursiveMutexLock m_lock;
    QSettings m_settings;
};

}  // namespace tavro
