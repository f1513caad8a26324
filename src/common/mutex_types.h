// The library's lock types themselves (tavro::Mutex, RecursiveMutex, SharedMutex) and the one
// way of holding a lock that opens no DeferredRaises scope (SerialMutexLock). Code takes them
// through the lock holders of common/mutex.h; the raise-after-unlock mechanism
// (common/deferred_raises.h), which those holders open, guards its own lanes with them directly.
#pragma once

#include <mutex>
#include <shared_mutex>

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
    void AssertHeld() ASSERT_CAPABILITY(this) {}

private:
    std::recursive_mutex m_mutex;
};

// A lock held by many readers at once or by one writer.
class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex &) = delete;
    SharedMutex &operator=(const SharedMutex &) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }
    void LockShared() ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { m_mutex.unlock_shared(); }

private:
    std::shared_mutex m_mutex;
};

// Holds the lock for its scope without a DeferredRaises scope of its own: only for a lock that
// serialises whole operations of the host's, which raise host events on purpose and may end with
// the hub gone (the library's start and stop), so that their events still reach the host as they
// are raised. Nothing a callback can reach is guarded by such a lock.
class SCOPED_CAPABILITY SerialMutexLock {
public:
    explicit SerialMutexLock(Mutex *mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex->Lock(); }
    ~SerialMutexLock() RELEASE() { m_mutex->Unlock(); }
    SerialMutexLock(const SerialMutexLock &) = delete;
    SerialMutexLock &operator=(const SerialMutexLock &) = delete;

private:
    Mutex *m_mutex;
};

}  // namespace tavro
