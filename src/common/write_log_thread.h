// CWriteLogThread: the library's error log. Lines worth keeping are queued by any thread and
// written to one file per library start by the log's own thread, so callers never wait for the disk.
#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <deque>

#include "common/mutex.h"

class CWriteLogThread final : public QThread {
public:
    // The log, created and started on first call while the library runs; during and after
    // shutdown it returns the existing log or null and never creates one.
    static CWriteLogThread *Instance();
    // Stops the log (every queued line is written first) and deletes it.
    static void UnInstance();
    // Queues a line on the log if there is one (or one may still be created). Once the log has
    // been stopped, the line is written straight into the stopped log's file on the caller's
    // thread (the last steps of the library's stop come after the log's); with no log ever made
    // it is dropped.
    static void Log(const QString &line);

    // Queues the line at the tail and returns at once.
    void AppendLog(const QString &line);
    QString FilePath() const { return m_filePath; }

protected:
    void run() override;

private:
    // Only Instance creates the log and only UnInstance deletes it.
    CWriteLogThread();
    ~CWriteLogThread() override;
    CWriteLogThread(const CWriteLogThread &) = delete;
    CWriteLogThread &operator=(const CWriteLogThread &) = delete;

    // Appends the line and CR LF to the file, opening and closing it, so the file is complete at
    // every moment. A file that cannot be opened loses the line.
    void WriteLine(const QString &line) const;

    std::atomic<bool> m_stop{false};
    tavro::Mutex m_queueMutex;
    std::deque<QString> m_queue GUARDED_BY(m_queueMutex);
    QString m_filePath;
    tavro::CondVar m_wake;
};
