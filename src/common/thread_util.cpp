#include "common/thread_util.h"

#include "client/write_log_thread.h"
#include "common/clock.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QThread>

namespace tavro {

void TraceStep(const char *text) {
    qDebug().noquote() << text
                       << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz "));
}

bool WaitThread(QThread *thread, int64_t ms) {
    if (thread == nullptr) return true;
    if (thread == QThread::currentThread()) return false;
    return thread->wait(QDeadlineTimer(Clock::ScaledMs(ms)));
}

void JoinThread(QThread *thread, const QString &name) {
    if (thread == nullptr || thread == QThread::currentThread()) return;
    while (!thread->wait(QDeadlineTimer(Clock::ScaledMs(5000)))) {
        QString line = QStringLiteral("Thread %1 has not ended; still waiting before it is deleted").arg(name);
        qWarning().noquote() << line;
        CWriteLogThread::Log(line);
    }
}

}  // namespace tavro
