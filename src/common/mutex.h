// tavro::Mutex and tavro::MutexLock: the library's lock, a std::mutex that clang's thread-safety
// analysis can follow (see thread_annotations.h). Members that a lock guards are marked
// GUARDED_BY(lock), functions that expect it held REQUIRES(lock), and the order in which locks
// that are held together are taken is stated on the locks themselves with ACQUIRED_AFTER.
//
// A MutexLock also keeps host callbacks out from under the lock: it opens a DeferredRaises scope
// before it locks and raises what was queued meanwhile after it unlocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/deferred_raises.h"
#include "common/thread_annotations.h"

namespace tavro {

class CondVar;

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }
    // Tells the analysis that the caller holds the lock where it cannot see that itself.
    void AssertHeld() ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex m_mutex;
};

// A lock that the thread holding it may take again; for stores whose lookups run under a lock
// that their callers hold across several of them.
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex &) = delete;
    RecursiveMutex &operator=(const RecursiveMutex &) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

template <class M>
class SCOPED_CAPABILITY BasicMutexLock {
public:
    explicit BasicMutexLock(M *mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->Lock(); }
    ~BasicMutexLock() RELEASE() { m_mutex->Unlock(); }
    BasicMutexLock(const BasicMutexLock &) = delete;
    BasicMutexLock &operator=(const BasicMutexLock &) = delete;

private:
    // Declared first: closed (and its callbacks raised) after the destructor has unlocked.
    DeferredRaises m_raises;
    M *m_mutex;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;

// A condition variable. Bound to one Mutex, its waits are given a condition to wait for; unbound,
// each wait is given the Mutex that the waiter holds and may end without a signal, so the waiter
// tests its condition in a loop around the wait, where the analysis sees the lock held:
//     while (m_queue.empty() && !m_stop) m_wake.Wait(&m_mutex);
// Either way the mutex is let go while waiting and held again on return.
class CondVar {
public:
    CondVar() = default;
    explicit CondVar(Mutex *mutex) : m_mutex(mutex) {}
    CondVar(const CondVar &) = delete;
    CondVar &operator=(const CondVar &) = delete;

    // Waits until `ready()` holds; the mutex is let go while waiting and held again on return.
    template <class Ready>
    void Wait(Ready ready) REQUIRES(m_mutex) {
        std::unique_lock<std::mutex> lock(m_mutex->m_mutex, std::adopt_lock);
        m_cv.wait(lock, ready);
        lock.release();
    }
    template <class Rep, class Period, class Ready>
    bool WaitFor(const std::chrono::duration<Rep, Period> &timeout, Ready ready) REQUIRES(m_mutex) {
        std::unique_lock<std::mutex> lock(m_mutex->m_mutex, std::adopt_lock);
        const bool met = m_cv.wait_for(lock, timeout, ready);
        lock.release();
        return met;
    }
    void Wait(Mutex *mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex->m_mutex, std::adopt_lock);
        m_cv.wait(lock);
        lock.release();
    }
    // False when `timeout` passed without a signal.
    template <class Rep, class Period>
    bool WaitFor(Mutex *mutex, const std::chrono::duration<Rep, Period> &timeout) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex->m_mutex, std::adopt_lock);
        const bool signalled = m_cv.wait_for(lock, timeout) == std::cv_status::no_timeout;
        lock.release();
        return signalled;
    }
    // False when `deadline` passed without a signal.
    template <class Clock, class Duration>
    bool WaitUntil(Mutex *mutex, const std::chrono::time_point<Clock, Duration> &deadline) REQUIRES(mutex) {
        std::unique_lock<std::mutex> lock(mutex->m_mutex, std::adopt_lock);
        const bool signalled = m_cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return signalled;
    }
    void Signal() { m_cv.notify_one(); }
    void SignalAll() { m_cv.notify_all(); }

private:
    Mutex *const m_mutex = nullptr;
    std::condition_variable m_cv;
};

}  // namespace tavro
