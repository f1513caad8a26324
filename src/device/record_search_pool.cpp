#include "device/record_search_pool.h"

#include "common/heap_trim.h"
#include "common/lifecycle.h"
#include "common/thread_name.h"

CRecordSearchPool::CRecordSearchPool(int workers) {
    for (int i = 0; i < workers; ++i) {
        m_workers.push_back(std::make_unique<Worker>());
        m_workers.back()->index = i;
    }
}

CRecordSearchPool::~CRecordSearchPool() { Stop(); }

bool CRecordSearchPool::Post(Job job) {
    tavro::MutexLock lock(&m_mutex);
    if (m_stopping) return false;
    m_queue.push_back(std::move(job));
    for (const std::unique_ptr<Worker> &worker : m_workers) {
        if (worker->busy) continue;
        StartLocked(worker.get());
        break;
    }
    // Joined under the lock as in StartLocked: an ended worker takes it no more.
    for (std::thread &thread : TakeEndedLocked()) thread.join();
    return true;
}

void CRecordSearchPool::StartLocked(Worker *worker) {
    // A worker that has let go of its last job may still be returning from its run; it takes no
    // lock any more, so it ends soon.
    if (worker->thread.joinable()) worker->thread.join();
    worker->busy = true;
    worker->thread = std::thread([this, worker] {
        tavro::NameThisThread("search-" + std::to_string(worker->index));
        tavro::MarkLibraryThread();
        RunWorker(worker);
    });
}

std::vector<std::thread> CRecordSearchPool::TakeEndedLocked() {
    std::vector<std::thread> ended;
    for (const std::unique_ptr<Worker> &worker : m_workers) {
        if (worker->busy || !worker->thread.joinable() || worker->thread.get_id() == std::this_thread::get_id())
            continue;
        ended.push_back(std::move(worker->thread));
    }
    return ended;
}

void CRecordSearchPool::RunWorker(Worker *worker) {
    for (;;) {
        Job job;
        bool done = false;
        std::vector<std::thread> ended;
        {
            tavro::MutexLock lock(&m_mutex);
            if (!m_stopping && !m_queue.empty()) {
                job = std::move(m_queue.front());
                m_queue.pop_front();
            } else {
                worker->busy = false;
                done = true;
                // The workers that ended before this one are joined here, so that an ended worker's
                // thread (its stack, its C library state) does not wait for a later search: only the
                // last worker to end is left for the next post or the stop to join.
                if (!m_stopping) ended = TakeEndedLocked();
            }
        }
        if (done) {
            for (std::thread &thread : ended) thread.join();
            tavro::NoteThreadsEnded();
            return;
        }
        job(m_stopping);
    }
}

int CRecordSearchPool::Unjoined() const {
    tavro::MutexLock lock(&m_mutex);
    int unjoined = 0;
    for (const std::unique_ptr<Worker> &worker : m_workers) unjoined += !worker->busy && worker->thread.joinable();
    return unjoined;
}

void CRecordSearchPool::Stop() {
    std::vector<std::thread> threads;
    {
        tavro::MutexLock lock(&m_mutex);
        m_stopping = true;
        m_queue.clear();
        for (const std::unique_ptr<Worker> &worker : m_workers) {
            if (worker->thread.joinable()) threads.push_back(std::move(worker->thread));
        }
    }
    for (std::thread &thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

int CRecordSearchPool::Busy() const {
    tavro::MutexLock lock(&m_mutex);
    int busy = 0;
    for (const std::unique_ptr<Worker> &worker : m_workers) busy += worker->busy ? 1 : 0;
    return busy;
}

int CRecordSearchPool::Queued() const {
    tavro::MutexLock lock(&m_mutex);
    return static_cast<int>(m_queue.size());
}
