// CRecordMdl: the record module. It is built on the module base but never started as a bus thread
// and never a destination; its work is done by three workers:
//  - the storage thread (every second): chooses the recording root with room, sets the record path
//    and the recording-enabled flag of the record settings, stops all recording and reports a full
//    disk (notification 12) when no root has room, and starts the removal thread when space is short
//    and overwriting is allowed;
//  - the plan thread (every 5 seconds, while recording is enabled): applies the window plans
//    (monitoring client) or the record-plan schedules (record-plan client);
//  - the removal thread: deletes the oldest indexed recordings of a root that the storage thread
//    chose, as many as bring that root above 1 GB over its reserve (never fewer: a removal that
//    cannot make a root usable deletes nothing).
// The stop sets the flag, wakes the sleeps and waits for all three workers.
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "TavroClient.h"
#include "common/mutex.h"
#include "common/process_base.h"

class CMyThread;

class CRecordMdl : public CProcessBase {
public:
    explicit CRecordMdl(CProcessBase *owner);
    ~CRecordMdl() override;

    // Clears the stop flag and starts the storage thread (after a user's data is loaded).
    void StartStorageThread();
    // Sets the stop flag, wakes the workers' pauses and waits for all three workers.
    void StopRecordThread();

    // The space of the file system of a recording root: unit 0 its total size in GB (2^30 bytes),
    // unit 1 its free space in MB (2^20 bytes). False (and 0) when the query fails.
    static bool GetDiskFreeMB(int64_t *out, const QString &path, int32_t unit);
    // Free MB of the root minus the reserve; a failed query counts as no free space.
    static int64_t FreeAfterReserve(const QString &path, int64_t reserveMb);

    // The subfolder of a root that plan recordings go to, by client type.
    static QString RecordFolderOf(const QString &root, int32_t clientType);

    // One turn of each worker, for tests that drive them without the threads.
    int64_t StorageTurnForTests() { return StorageTurn(); }
    bool StopRequestedForTests() const { return m_stop.load(); }

private:
    static void TAVRO_CALL StorageThreadProc(void *user);
    static void TAVRO_CALL PlanThreadProc(void *user);
    static void TAVRO_CALL RemoveFileThreadProc(void *user);
    // One pass of the storage thread; the pause it asks for after it, in ms.
    int64_t StorageTurn();
    void PlanTurn();
    // Waits `ms` (scaled by the clock seam) or until the stop; false when stopped.
    bool Pause(int64_t ms);
    void StartWorker(CMyThread *worker) REQUIRES(m_workerMutex);
    // The oldest indexed recordings below `root` (not those that ended in the last minutes) whose
    // files together take at least `needMb`, oldest first; empty when all of them take less.
    static QStringList PlanRemoval(const QString &root, int64_t needMb);
    // An error-log line, and host event (7, 0) with the text (notification 12 with a text).
    void TellHost(const QString &text);

    std::atomic<bool> m_stop{false};
    tavro::Mutex m_controlMutex;                                // the host side's start and stop, one at a time
    tavro::Mutex m_workerMutex ACQUIRED_AFTER(m_controlMutex);  // starts of workers and the stop flag
    tavro::Mutex m_waitMutex ACQUIRED_AFTER(m_workerMutex);
    tavro::CondVar m_wake;
    std::unique_ptr<CMyThread> m_storage;
    std::unique_ptr<CMyThread> m_plan;
    std::unique_ptr<CMyThread> m_remove;
    QStringList m_removals GUARDED_BY(m_workerMutex);  // the removal worker's files
    // The storage thread's: a drive list was not empty before; the host heard that no root
    // qualifies; when a plan that found nothing is tried again; roots the host heard were too long.
    bool m_drivesSeen OWNED_BY_THREAD("tavro-storage") = false;
    bool m_noRootTold OWNED_BY_THREAD("tavro-storage") = false;
    int64_t m_nextRemovalPlanMs OWNED_BY_THREAD("tavro-storage") = 0;
    std::set<QString> m_refusedRoots OWNED_BY_THREAD("tavro-storage");
};
