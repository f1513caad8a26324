// A fresh temporary application folder (TAVRO_HOME) for one test.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <cstdlib>

namespace tavro_test {

class TempHome {
public:
    TempHome() { setenv("TAVRO_HOME", m_dir.path().toLocal8Bit().constData(), 1); }
    ~TempHome() { unsetenv("TAVRO_HOME"); }
    // Makes this the application folder again (a test with two homes switches between them).
    void Use() const { setenv("TAVRO_HOME", m_dir.path().toLocal8Bit().constData(), 1); }
    QString Path() const { return m_dir.path(); }
    QString File(const QString &relative) const { return m_dir.filePath(relative); }

private:
    QTemporaryDir m_dir;
};

}  // namespace tavro_test
