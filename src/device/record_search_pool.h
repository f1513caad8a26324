// CRecordSearchPool: the worker threads on which a device session runs its asynchronous record
// searches. A search is posted as a job; the first free worker runs it at once, and when every
// worker is busy the job waits in a queue for the first one that finishes: a worker that ends a
// job takes the next queued one before it stops. No job is handed to a worker that runs another.
// A worker whose queue ran dry ends, and its thread is joined by the next worker that ends, the
// next post or the stop, whichever comes first: at most one ended worker's thread waits to be
// joined. Stop lets no job start any more, drops the queued ones and joins every worker; a
// running job sees the stop flag it is given and ends at its next page.
//
// The workers are plain threads marked as the library's own: they make no framework objects, so a
// session made on any thread (a host's, say) leaves nothing of the framework behind on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"

class CRecordSearchPool {
public:
    using Job = std::function<void(const std::atomic<bool> &stopping)>;

    explicit CRecordSearchPool(int workers);
    ~CRecordSearchPool();  // Stop()
    CRecordSearchPool(const CRecordSearchPool &) = delete;
    CRecordSearchPool &operator=(const CRecordSearchPool &) = delete;

    // Runs the job on a worker; false (the job dropped) once the pool is stopped.
    bool Post(Job job);
    // From inside a job it does not wait for that job's own worker.
    void Stop();

    // Workers running a job, jobs waiting for one, and ended workers whose threads wait to be joined.
    int Busy() const;
    int Queued() const;
    int Unjoined() const;

private:
    struct Worker {
        std::thread thread;
        bool busy = false;  // under m_mutex: a job is or will be run by this worker
        int index = 0;      // in the pool, for the thread's name
    };
    void RunWorker(Worker *worker);
    void StartLocked(Worker *worker) REQUIRES(m_mutex);
    // The threads of the ended workers but the caller's own, for the caller to join after the lock.
    std::vector<std::thread> TakeEndedLocked() REQUIRES(m_mutex);

    // Also guards each worker's thread object and busy flag.
    mutable tavro::Mutex m_mutex;
    std::deque<Job> m_queue GUARDED_BY(m_mutex);
    std::vector<std::unique_ptr<Worker>> m_workers GUARDED_BY(m_mutex);
    std::atomic<bool> m_stopping{false};
};
