// The library's life-cycle gate. Singleton accessors create their object only while the library
// runs (between Tavro_Client_Init and the start of the shutdown chain); during and after shutdown
// they return what exists, or null, and never re-create. A later Init opens the gate again.
#pragma once

#include <atomic>

#include "common/deferred_raises.h"
#include "common/mutex.h"

namespace tavro {

class Lifecycle {
public:
    static bool CanCreate();
    static void Open();   // Tavro_Client_Init (and tests that build parts alone)
    static void Close();  // start of the shutdown chain
};

// Marks the calling thread as one of the library's own (module, dispatcher, worker) for good.
void MarkLibraryThread();
bool IsLibraryThread();

// Marks the calling thread as one of the library's own for the life of the scope and puts back
// what it was when the scope ends. Every entry through which a vendor SDK or player calls the
// library opens one first: what the library does in the call (host events and host callbacks
// included) runs as on a library thread, so that the host cannot stop the library from inside it,
// and a host thread that an SDK calls back on synchronously is the host's again afterwards.
class LibraryThreadMark {
public:
    LibraryThreadMark();
    ~LibraryThreadMark();
    LibraryThreadMark(const LibraryThreadMark &) = delete;
    LibraryThreadMark &operator=(const LibraryThreadMark &) = delete;

private:
    bool m_previous;
};

// A process-wide object created on first use while the gate is open, deleted by UnInstance.
// Instance is safe to call from any thread; the shutdown chain guarantees that no thread still
// uses the object when UnInstance runs. Host events that the object's making raises (a store that
// cannot open its database) wait until the object is published: the host may call back into it
// from the event.
template <class T>
class LazySingleton {
public:
    T *Get() {
        T *p = m_ptr.load(std::memory_order_acquire);
        if (p != nullptr) return p;
        DeferredRaises raises;
        tavro::MutexLock lock(&m_mutex);
        p = m_ptr.load(std::memory_order_relaxed);
        if (p == nullptr && Lifecycle::CanCreate()) {
            p = new T();
            m_ptr.store(p, std::memory_order_release);
        }
        return p;
    }
    T *Existing() const { return m_ptr.load(std::memory_order_acquire); }
    void Destroy() {
        T *p = nullptr;
        {
            tavro::MutexLock lock(&m_mutex);
            p = m_ptr.exchange(nullptr, std::memory_order_acq_rel);
        }
        delete p;
    }

private:
    std::atomic<T *> m_ptr{nullptr};
    tavro::Mutex m_mutex;
};

}  // namespace tavro
