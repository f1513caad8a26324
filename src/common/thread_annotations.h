// Clang's thread-safety attributes, spelled as macros that vanish on compilers without them. The
// clang build checks them (-Wthread-safety): a member marked GUARDED_BY(mu) touched without mu held,
// a function marked REQUIRES(mu) called without it, or a lock taken against the order that
// ACQUIRED_AFTER / ACQUIRED_BEFORE state, fails that build.
#pragma once

#if defined(__clang__)
#define TAVRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAVRO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVRO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVRO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TAVRO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAVRO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAVRO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TAVRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAVRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAVRO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAVRO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TAVRO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAVRO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAVRO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TAVRO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAVRO_THREAD_ANNOTATION(no_thread_safety_analysis)

// A member that one thread owns and no lock guards: once that thread runs, only it reads and writes
// the member (other code touches it only before the thread starts or after it has ended, where its
// comment says so). The analysis cannot check ownership; the mark states it in one form, next to
// where GUARDED_BY would stand, so that a member of a class shared between threads that carries
// neither is one forgotten. `thread` is the thread's name as docs/threads.md gives it, e.g.
// OWNED_BY_THREAD("tavro-tour"). Clang keeps it on the member as an annotation.
#define OWNED_BY_THREAD(thread) TAVRO_THREAD_ANNOTATION(annotate("tavro-owned-by-thread: " thread))
