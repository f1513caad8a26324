// Threads that are kept for the next task instead of ending: a thread whose task returned parks
// (named `idleName`) and the next Run takes it. A process whose streams and ports come and go then
// starts no new thread for each of them, and the C library's per-thread heaps (one for each
// thread that ever ran) stay few, so the memory freed by the tasks is reused.
//
// A task may name its kind (`affinity`): a parked thread that last ran a task of the same kind is
// taken first, else the one parked last. A thread keeps the memory its arena held for its last task
// (the C library returns the free end of a thread's heap only above a threshold of some MB), so a
// thread that keeps to one kind of task reuses it, where threads that change kinds would each come
// to hold what the largest kind needs.
//
// The parked threads end at Release, where more than `maxParked` would wait, and, for a park made
// with `releaseWhenIdle`, when nothing runs on it any more (the last task joined).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro_sim {

class ThreadPark;

// One task given to a park.
class ParkedTask {
public:
    explicit ParkedTask(ThreadPark *park) : m_park(park) {}
    // The thread that runs the task (it runs other tasks after this one ended).
    std::thread::id Thread() const { return m_thread; }
    // Returns when the task has returned and its function is destroyed. From the task's own thread
    // it returns at once: the task ends when the caller's function returns. On a park that releases
    // when idle, the parked threads are ended and joined before it returns when no task runs any more.
    void Join();

private:
    friend class ThreadPark;
    ThreadPark *const m_park;
    std::thread::id m_thread;  // set before Run hands the task out, then unchanged
    // Guarded by the park's mutex:
    bool m_done = false;
    bool m_selfJoined = false;  // joined from its own thread: nobody waits for its end
    uint64_t m_releasesAtSelfJoin = 0;
};

class ThreadPark {
public:
    ThreadPark(std::string idleName, size_t maxParked, bool releaseWhenIdle);
    ~ThreadPark();  // Release(); a park outlives every task given to it
    ThreadPark(const ThreadPark &) = delete;
    ThreadPark &operator=(const ThreadPark &) = delete;

    // Runs `task` on a parked thread (one that last ran a task of the same affinity first), or on a
    // new one when none waits. Throws std::system_error when no thread can be started (and then runs
    // nothing).
    std::shared_ptr<ParkedTask> Run(std::function<void()> task, uint64_t affinity = 0);
    // Ends and joins every parked thread; tasks that run go on, and their threads park afterwards.
    void Release();
    size_t Parked();

private:
    friend class ParkedTask;
    struct Worker;
    static void Main(ThreadPark *park, Worker *worker);

    const std::string m_idleName;
    const size_t m_maxParked;
    const bool m_releaseWhenIdle;
    std::mutex m_mutex;
    std::condition_variable m_done;  // a task ended
    std::vector<std::unique_ptr<Worker>> m_workers;
    std::vector<Worker *> m_parked;  // the most recently parked last
    size_t m_busy = 0;
    uint64_t m_releases = 0;
};

}  // namespace tavro_sim
