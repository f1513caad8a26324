/*
 * Works out the application folder afresh on each call, caching nothing.
 */
#include "common/app_paths.h"

#include <QFileInfo>
#include <cstdlib>

namespace tavro {

QString AppDir() {
    const char *home = std::getenv("TAVRO_HOME");
    if (home != nullptr && home[0] != '\0') {
        // "/opt/app//" ends as "/opt/app", but the root "/" keeps its slash.
        QString dir = QString::fromLocal8Bit(home);
        while (dir.size() > 1 && dir.endsWith('/')) dir.chop(1);
        return dir;
    }
    QFileInfo exe(QStringLiteral("/proc/self/exe"));
    // An unreadable link has an empty target; the current directory then serves.
    return exe.symLinkTarget().isEmpty() ? QStringLiteral(".") : QFileInfo(exe.symLinkTarget()).absolutePath();
}

}  // namespace tavro
