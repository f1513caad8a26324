/*
 * Hands tasks to threads that stay for later tasks. Run gives a task to a parked thread or starts
 * a new one, Main loops on that thread through wait, task and parking, and Join waits for one
 * task's end. One mutex, the park's, guards the workers, the parked list, the counters and the
 * state of each job, while tasks themselves run without it. Release ends only parked threads, so a
 * thread still busy decides in Main whether it parks or ends.
 */
#include "sim/thread_park.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>

namespace tavro_sim {

// m_workers owns these and m_parked points at some of them, so a worker must leave m_parked before
// its owner is erased.
struct ThreadPark::Worker {
    std::thread thread;
    uint64_t affinity = 0;  // of the task it runs or ran last
    std::function<void()> task;
    std::shared_ptr<ParkedTask> job;
    bool quit = false;
    std::condition_variable wake;
};

void ParkedTask::Join() {
    ThreadPark &park = *m_park;
    std::unique_lock<std::mutex> lock(park.m_mutex);
    // The self-join test needs m_done to be false: once the task has ended, its thread may be
    // running another task, and a Join from there is an ordinary one.
    if (!m_done && m_thread == std::this_thread::get_id()) {
        m_selfJoined = true;
        m_releasesAtSelfJoin = park.m_releases;
        return;
    }
    park.m_done.wait(lock, [&] { return m_done; });
    // Also when the task had ended before: it may have been the last one.
    const bool idle = park.m_releaseWhenIdle && park.m_busy == 0 && !park.m_parked.empty();
    // Release takes the same mutex, which is not recursive, so it is given up first.
    lock.unlock();
    if (idle) park.Release();
}

ThreadPark::ThreadPark(std::string idleName, size_t maxParked, bool releaseWhenIdle)
    : m_idleName(std::move(idleName)), m_maxParked(maxParked), m_releaseWhenIdle(releaseWhenIdle) {}

ThreadPark::~ThreadPark() { Release(); }

std::shared_ptr<ParkedTask> ThreadPark::Run(std::function<void()> task, uint64_t affinity) {
    auto job = std::make_shared<ParkedTask>(this);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_parked.empty()) {
        auto taken = std::find_if(m_parked.rbegin(), m_parked.rend(),
                                  [&](const Worker *parked) { return parked->affinity == affinity; });
        if (taken == m_parked.rend()) taken = m_parked.rbegin();
        Worker *worker = *taken;
        // A reverse iterator's base() is one past its element, hence the std::next: for the last
        // of three, base() is index 3 and next(taken).base() is index 2.
        m_parked.erase(std::next(taken).base());
        worker->affinity = affinity;
        job->m_thread = worker->thread.get_id();
        worker->task = std::move(task);
        worker->job = job;
        ++m_busy;
        worker->wake.notify_one();
        return job;
    }
    auto worker = std::make_unique<Worker>();
    worker->affinity = affinity;
    worker->task = std::move(task);
    worker->job = job;
    // If the thread can't start, this throws before the worker is stored or m_busy rises, so the
    // park is left as it was.
    worker->thread = std::thread(&ThreadPark::Main, this, worker.get());  // waits for the lock
    job->m_thread = worker->thread.get_id();
    m_workers.push_back(std::move(worker));
    ++m_busy;
    return job;
}

void ThreadPark::Release() {
    std::vector<std::unique_ptr<Worker>> ending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_releases;
        for (Worker *worker : m_parked) {
            worker->quit = true;
            worker->wake.notify_one();
            const auto it = std::find_if(m_workers.begin(), m_workers.end(),
                                         [&](const std::unique_ptr<Worker> &w) { return w.get() == worker; });
            ending.push_back(std::move(*it));
            m_workers.erase(it);
        }
        m_parked.clear();
    }
    // Joined without the mutex, since each ending thread must take it to wake and see quit.
    for (const std::unique_ptr<Worker> &worker : ending) worker->thread.join();
}

size_t ThreadPark::Parked() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_parked.size();
}

void ThreadPark::Main(ThreadPark *park, Worker *worker) {
    std::unique_lock<std::mutex> lock(park->m_mutex);
    for (;;) {
        worker->wake.wait(lock, [&] { return worker->task != nullptr || worker->quit; });
        if (worker->task == nullptr) return;  // Release joins the thread
        std::function<void()> task = std::move(worker->task);
        worker->task = nullptr;
        const std::shared_ptr<ParkedTask> job = std::move(worker->job);
        lock.unlock();
        task();
        task = nullptr;  // what the task holds goes before anyone learns that it ended
        pthread_setname_np(pthread_self(), park->m_idleName.c_str());
        lock.lock();
        --park->m_busy;
        job->m_done = true;
        park->m_done.notify_all();
        // A task stopped from inside itself has nobody waiting to end the park's threads: when the
        // park was released meanwhile or nothing else runs, its thread ends rather than park.
        const bool unwatched =
            job->m_selfJoined && (park->m_busy == 0 || park->m_releases != job->m_releasesAtSelfJoin);
        // With room for 2 and 2 already parked, a third thread ends here. It detaches itself
        // because a thread can't join itself.
        if (unwatched || park->m_parked.size() >= park->m_maxParked) {
            const auto it = std::find_if(park->m_workers.begin(), park->m_workers.end(),
                                         [&](const std::unique_ptr<Worker> &w) { return w.get() == worker; });
            (*it)->thread.detach();
            park->m_workers.erase(it);  // `worker` is gone
            return;
        }
        park->m_parked.push_back(worker);
    }
}

}  // namespace tavro_sim
