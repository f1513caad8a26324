// What ThreadSanitizer cannot see by itself: orderings that the framework makes, whose Debian
// build is not instrumented (its mutexes, thread joins and event queues). Here the library tells
// the race checker about them at the points where its own data crosses threads that way.
// TAVRO_TSAN is 1 in a ThreadSanitizer build and 0 otherwise; outside such a build everything
// here does nothing more than the framework call it wraps.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <utility>

#include "common/mutex.h"

#if defined(__SANITIZE_THREAD__)
#define TAVRO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVRO_TSAN 1
#endif
#endif
#ifndef TAVRO_TSAN
#define TAVRO_TSAN 0
#endif

#if TAVRO_TSAN
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace tavro {

// Everything the calling thread has done so far happens before any later AcquireFrom of the same
// token returns, on whatever thread.
inline void ReleaseTo(const void *token) {
#if TAVRO_TSAN
    __tsan_release(const_cast<void *>(token));
#else
    (void)token;
#endif
}

inline void AcquireFrom(const void *token) {
#if TAVRO_TSAN
    __tsan_acquire(const_cast<void *>(token));
#else
    (void)token;
#endif
}

// While it lives, the race checker neither records nor checks the memory accesses of the calling
// thread; synchronisation still counts. For calls into framework code that shares its memory with a
// thread of the framework's own in ways the checker cannot see, and that touch nothing of ours.
class RaceCheckPause {
public:
#if TAVRO_TSAN
    RaceCheckPause() { __tsan_ignore_thread_begin(); }
    ~RaceCheckPause() { __tsan_ignore_thread_end(); }
#else
    // User-provided, so that a scope holding one is not taken for an unused variable.
    RaceCheckPause() {}
    ~RaceCheckPause() {}
#endif
    RaceCheckPause(const RaceCheckPause &) = delete;
    RaceCheckPause &operator=(const RaceCheckPause &) = delete;
};

#if TAVRO_TSAN
// Held by every queued call while it is posted, and taken by the call before it runs.
inline tavro::Mutex &QueuedCallOrder() {
    static tavro::Mutex order;
    return order;
}
#endif

// Runs `call` on the receiver's thread, from its event loop (Qt::QueuedConnection). What the
// posting thread did before, and the copies the call carries, happen before the call runs. The
// framework orders them through its event queue; the race checker is shown the same order with a
// mutex that is held across the post and taken by the call first. A release mark would not do:
// the framework builds the posted call object inside the post, after any point the caller could
// mark.
template <typename Call>
void QueueCall(QObject *receiver, Call &&call) {
#if TAVRO_TSAN
    tavro::MutexLock posting(&QueuedCallOrder());
    QMetaObject::invokeMethod(
        receiver,
        [run = std::forward<Call>(call)]() mutable {
            { tavro::MutexLock posted(&QueuedCallOrder()); }
            run();
        },
        Qt::QueuedConnection);
#else
    QMetaObject::invokeMethod(receiver, std::forward<Call>(call), Qt::QueuedConnection);
#endif
}

}  // namespace tavro
