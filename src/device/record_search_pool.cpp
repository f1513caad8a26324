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
    for (size_t i = 0; i < m_workers.size(); ++i) {
        Worker *worker = m_workers[(m_next + i) % m_workers.size()].get();
        if (worker->busy) continue;
        m_next = (m_next + i + 1) % m_workers.size();
        StartLocked(worker);
        break;
    }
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

void CRecordSearchPool::RunWorker(Worker *worker) {
    for (;;) {
        Job job;
        {
            tavro::MutexLock lock(&m_mutex);
            if (m_stopping || m_queue.empty()) {
                worker->busy = false;
                tavro::NoteThreadsEnded();
                return;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job(m_stopping);
    }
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
