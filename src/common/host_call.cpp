/*
 * Logs that a host procedure threw, once per call site; the atomic exchange picks the one thread
 * that writes when several catch a throw at the same time.
 */
#include "common/host_call.h"

#include <QString>

#include "common/write_log_thread.h"

namespace tavro {

void HostCallSite::Caught(const char *what) noexcept {
    if (m_logged.exchange(true)) return;
    try {
        const QString text = what != nullptr ? QString::fromLocal8Bit(what) : QStringLiteral("not a std::exception");
        CWriteLogThread::Log(QStringLiteral("The host's %1 threw (%2); the library caught it and goes on")
                                 .arg(QLatin1String(m_name), text));
    } catch (...) {
        // Nothing is left to tell it with.
    }
}

}  // namespace tavro
