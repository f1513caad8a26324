#include "common/write_log_thread.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <chrono>

#include "common/app_paths.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/lifecycle.h"
#include "common/mutex.h"
#include "common/thread_name.h"
#include "common/thread_util.h"

namespace {

constexpr int64_t kStopWaitMs = 10000;

const char kBanner[] = "--------------------->Kelpa Error Info Start<----------------------";

std::atomic<CWriteLogThread *> g_instance{nullptr};
// Log() holds it shared from looking the log up to the end of the append; UnInstance holds it
// exclusively while it unpublishes the log, so no append can still be under way when it is deleted.
tavro::SharedMutex g_useMutex;
// Serializes creation and removal of the log.
tavro::Mutex g_createMutex ACQUIRED_AFTER(g_useMutex);
// Set while the log is being deleted: the wait in its destructor may itself log, and that must not
// create a second log.
std::atomic<bool> g_removing{false};

// Serializes the writes to the log file: the log thread's, and the direct writes below.
tavro::Mutex g_fileMutex ACQUIRED_AFTER(g_createMutex);
// The file of the log that was stopped last (guarded by g_fileMutex). The last steps of the
// library's stop run after the data centre has stopped the log; their lines are written straight
// into this file, on the caller's thread, until a new log is made.
QString g_stoppedLogFile GUARDED_BY(g_fileMutex);

// Appends the line and CR LF to the file, opening and closing it, so the file is complete at every
// moment. A file that cannot be opened loses the line. Called with g_fileMutex held.
void AppendLineLocked(const QString &path, const QString &line) REQUIRES(g_fileMutex) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    QByteArray bytes = line.toLocal8Bit();
    bytes.append("\r\n", 2);
    file.write(bytes);
    file.close();
}

void WriteToStoppedLog(const QString &line) {
    tavro::MutexLock lock(&g_fileMutex);
    if (!g_stoppedLogFile.isEmpty()) AppendLineLocked(g_stoppedLogFile, line);
}

}  // namespace

CWriteLogThread *CWriteLogThread::Instance() {
    CWriteLogThread *log = g_instance.load(std::memory_order_acquire);
    if (log != nullptr) return log;
    tavro::MutexLock lock(&g_createMutex);
    log = g_instance.load(std::memory_order_relaxed);
    if (log == nullptr && tavro::Lifecycle::CanCreate() && !g_removing.load(std::memory_order_acquire)) {
        {
            tavro::MutexLock file(&g_fileMutex);
            g_stoppedLogFile.clear();
        }
        log = new CWriteLogThread();
        g_instance.store(log, std::memory_order_release);
    }
    return log;
}

void CWriteLogThread::UnInstance() {
    CWriteLogThread *log = nullptr;
    {
        tavro::WriterMutexLock use(&g_useMutex);
        tavro::MutexLock lock(&g_createMutex);
        log = g_instance.exchange(nullptr, std::memory_order_acq_rel);
        if (log == nullptr) return;
        g_removing.store(true, std::memory_order_release);
        tavro::MutexLock file(&g_fileMutex);
        g_stoppedLogFile = log->m_filePath;
    }
    delete log;
    g_removing.store(false, std::memory_order_release);
}

void CWriteLogThread::Log(const QString &line) {
    tavro::ReaderMutexLock use(&g_useMutex);
    if (CWriteLogThread *log = Instance())
        log->AppendLog(line);
    else
        WriteToStoppedLog(line);
}

CWriteLogThread::CWriteLogThread() {
    const QString folder = tavro::AppDir() + QStringLiteral("/ErrorLog/");
    QDir().mkpath(folder);
    m_filePath = folder + QStringLiteral("Kelpa_Error_Log_") +
                 tavro::Clock::NowLocal().toString(QStringLiteral("yyyy_MM_dd_hh_mm_ss")) + QStringLiteral(".txt");
    m_queue.push_back(QString::fromLatin1(kBanner));
    tavro::NameThread(this, "log");
    start(QThread::InheritPriority);
}

CWriteLogThread::~CWriteLogThread() {
    {
        // Set under the lock so the thread cannot miss the wake between its check and its wait.
        tavro::MutexLock lock(&m_queueMutex);
        m_stop.store(true, std::memory_order_release);
    }
    m_wake.SignalAll();
    if (!tavro::WaitThread(this, kStopWaitMs)) {
        qCWarning(lcTavroClient).noquote()
            << QStringLiteral("The error log thread did not end within %1 ms; still waiting").arg(kStopWaitMs);
        tavro::JoinThread(this, QStringLiteral("error log"));
    }
    // Pairs with the thread's last unlock of the queue, so that race checkers that cannot see into
    // the framework's join still find the thread's work ordered before the members are destroyed.
    tavro::MutexLock lock(&m_queueMutex);
}

void CWriteLogThread::AppendLog(const QString &line) {
    {
        tavro::MutexLock lock(&m_queueMutex);
        m_queue.push_back(line);
    }
    m_wake.Signal();
}

void CWriteLogThread::run() {
    tavro::LibraryThreadScope scope(this);
    tavro::MutexLock lock(&m_queueMutex);
    for (;;) {
        if (!m_queue.empty()) {
            QString line = std::move(m_queue.front());
            m_queue.pop_front();
            lock.Unlock();
            WriteLine(line);
            lock.Lock();
            continue;
        }
        // The queue is empty here, so stopping loses nothing.
        if (m_stop.load(std::memory_order_acquire)) break;
        while (!m_stop.load(std::memory_order_acquire) && m_queue.empty()) m_wake.Wait(&m_queueMutex);
    }
}

void CWriteLogThread::WriteLine(const QString &line) const {
    tavro::MutexLock lock(&g_fileMutex);
    AppendLineLocked(m_filePath, line);
}
