// tavro::Mutex and tavro::MutexLock: the library's lock, a std::mutex that clang's thread-safety
// analysis can follow (see thread_annotations.h). Members that a lock guards are marked
// GUARDED_BY(lock), functions that expect it held REQUIRES(lock), and the order in which locks
// that are held together are taken is stated on the locks themselves with ACQUIRED_AFTER.
// scripts/check-locks runs the analysis over every source.
//
// Every way of taking a lock here also keeps host callbacks out from under it: it opens a
// DeferredRaises scope before it locks and raises what was queued meanwhile after it unlocks.
// Mutex::Lock and Unlock themselves do not: they are for the lock types below.
//
// The locks wrap the std:: primitives, so ThreadSanitizer sees every acquire and release.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/deferred_raises.h"
#include "common/mutex_types.h"
#include "common/thread_annotations.h"

namespace tavro {

// Holds the lock for its scope. Unlock lets it go early (and raises what was deferred under it);
// Lock takes it again, for a scope that works unlocked in its middle.
template <class M>
class SCOPED_CAPABILITY BasicMutexLock {
public:
    explicit BasicMutexLock(M *mutex) ACQUIRE(mutex) : m_mutex(mutex) {
        m_raises.emplace();
        m_mutex->Lock();
        m_held = true;
    }
    ~BasicMutexLock() RELEASE() {
        if (m_held) m_mutex->Unlock();
    }
    BasicMutexLock(const BasicMutexLock &) = delete;
    BasicMutexLock &operator=(const BasicMutexLock &) = delete;

    void Unlock() RELEASE() {
        m_mutex->Unlock();
        m_held = false;
        m_raises.reset();
    }
    void Lock() ACQUIRE() {
        m_raises.emplace();
        m_mutex->Lock();
        m_held = true;
    }

private:
    // Declared first: closed (and its callbacks raised) after the destructor has unlocked.
    std::optional<DeferredRaises> m_raises;
    M *m_mutex;
    bool m_held = false;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveMutex>;
using WriterMutexLock = BasicMutexLock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderMutexLock {
public:
    explicit ReaderMutexLock(SharedMutex *mutex) ACQUIRE_SHARED(mutex) : m_mutex(mutex) { m_mutex->LockShared(); }
    ~ReaderMutexLock() RELEASE_GENERIC() { m_mutex->UnlockShared(); }
    ReaderMutexLock(const ReaderMutexLock &) = delete;
    ReaderMutexLock &operator=(const ReaderMutexLock &) = delete;

private:
    DeferredRaises m_raises;
    SharedMutex *m_mutex;
};

// A lock that a function takes for its caller and hands over as its return value (the caller's
// variable is the returned object itself), for a sequence of steps of an object that must not
// interleave with another thread's, each of which takes the object's lock again. The analysis
// does not follow a lock across a return, so it is not told of this one: what the lock guards is
// read and written only by the object's own functions, which take it themselves.
template <class M>
class BasicMutexHold {
public:
    explicit BasicMutexHold(M *mutex) NO_THREAD_SAFETY_ANALYSIS : m_mutex(mutex) { m_mutex->Lock(); }
    ~BasicMutexHold() NO_THREAD_SAFETY_ANALYSIS { m_mutex->Unlock(); }
    BasicMutexHold(const BasicMutexHold &) = delete;
    BasicMutexHold &operator=(const BasicMutexHold &) = delete;

private:
    DeferredRaises m_raises;
    M *m_mutex;
};

using RecursiveMutexHold = BasicMutexHold<RecursiveMutex>;

// A condition variable; each wait is given the Mutex that the waiter holds (through a MutexLock),
// lets it go while waiting and holds it again on return. A wait may also end without a signal, so
// a waiter tests its condition in a loop around the wait, where the analysis sees the lock held:
//     while (m_queue.empty() && !m_stop) m_wake.Wait(&m_mutex);
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar &) = delete;
    CondVar &operator=(const CondVar &) = delete;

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
    std::condition_variable m_cv;
};

}  // namespace tavro
