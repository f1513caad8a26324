// Host callbacks raised under library locks wait for the thread's outermost lock to go, keep their
// order, and may take the locks again; without a lock they run at once. The callbacks of a strand
// keep the order their lock gave them across threads, and never run two at once.
#include "common/deferred_raises.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/host_call.h"
#include "common/mutex.h"

namespace {

using tavro::DeferredRaises;
using tavro::Mutex;
using tavro::MutexLock;
using tavro::RaiseStrand;

struct Trace {
    std::vector<std::string> steps;
    void Add(const std::string &step) { steps.push_back(step); }
    // A raise that records its name, whether a scope was still open, and that it can take `lock`.
    void Raise(const std::string &name, Mutex *lock) {
        DeferredRaises::Raise([this, name, lock] {
            Add(name + (DeferredRaises::IsOpen() ? " under a scope" : ""));
            if (lock != nullptr) MutexLock again(lock);
        });
    }
};

TEST(DeferredRaises, RunAtOnceWithoutALockAndAfterTheOutermostLockInOrder) {
    Mutex outer;
    Mutex inner;
    struct Case {
        const char *name;
        void (*run)(Trace &, Mutex &, Mutex &);
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"no lock",
         [](Trace &t, Mutex &, Mutex &) {
             t.Raise("a", nullptr);
             t.Add("after a");
         },
         {"a", "after a"}},
        {"one lock, the raise takes it again",
         [](Trace &t, Mutex &o, Mutex &) {
             {
                 MutexLock lock(&o);
                 t.Raise("a", &o);
                 t.Raise("b", &o);
                 t.Add("locked part ends");
             }
             t.Add("after the lock");
         },
         {"locked part ends", "a", "b", "after the lock"}},
        {"nested locks: the inner ones' raises wait for the outer lock",
         [](Trace &t, Mutex &o, Mutex &i) {
             {
                 MutexLock lock(&o);
                 t.Raise("a", &i);
                 {
                     MutexLock nested(&i);
                     t.Raise("b", &o);
                 }
                 t.Add("inner lock gone");
                 t.Raise("c", &i);
             }
             t.Add("outer lock gone");
         },
         {"inner lock gone", "a", "b", "c", "outer lock gone"}},
        {"a raise that raises under a lock of its own",
         [](Trace &t, Mutex &o, Mutex &i) {
             {
                 MutexLock lock(&o);
                 DeferredRaises::Raise([&t, &i] {
                     t.Add("a");
                     MutexLock nested(&i);
                     t.Raise("a's own", &i);
                     t.Add("a's lock ends");
                 });
                 t.Raise("b", nullptr);
             }
         },
         {"a", "a's lock ends", "a's own", "b"}},
        {"a lock let go early raises at its unlock, and defers again once taken again",
         [](Trace &t, Mutex &o, Mutex &) {
             {
                 MutexLock lock(&o);
                 t.Raise("a", &o);
                 lock.Unlock();
                 t.Add("unlocked");
                 t.Raise("b", nullptr);
                 lock.Lock();
                 t.Raise("c", &o);
                 t.Add("locked again");
             }
             t.Add("after the lock");
         },
         {"a", "unlocked", "b", "locked again", "c", "after the lock"}},
        {"a hold handed over by a function defers until the caller's hold goes",
         [](Trace &t, Mutex &, Mutex &) {
             tavro::RecursiveMutex registry;
             const auto take = [&registry] { return tavro::RecursiveMutexHold(&registry); };
             {
                 auto hold = take();
                 t.Raise("a", nullptr);
                 t.Add("held");
             }
             t.Add("after the hold");
         },
         {"held", "a", "after the hold"}},
        {"shared and exclusive holds defer too",
         [](Trace &t, Mutex &, Mutex &) {
             tavro::SharedMutex shared;
             {
                 tavro::ReaderMutexLock reading(&shared);
                 t.Raise("a", nullptr);
                 t.Add("read");
             }
             {
                 tavro::WriterMutexLock writing(&shared);
                 t.Raise("b", nullptr);
                 t.Add("written");
             }
         },
         {"read", "a", "written", "b"}},
        {"the start and stop lock raises at once",
         [](Trace &t, Mutex &o, Mutex &) {
             tavro::SerialMutexLock lock(&o);
             t.Raise("a", nullptr);
             t.Add("after a");
         },
         {"a", "after a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Trace trace;
        c.run(trace, outer, inner);
        EXPECT_EQ(trace.steps, c.steps);
        EXPECT_FALSE(DeferredRaises::IsOpen());
    }
}

// The debug and sanitizer builds stop where a slip would break the rules: an outer lock let go while
// an inner one is still held (its scope would queue into a closed one, a use after scope), taken
// again inside a lock taken meanwhile, and a host procedure called under a lock.
TEST(DeferredRaises, ScopesThatDoNotNestAndAHostCallUnderALockStopTheDebugBuild) {
#ifdef TAVRO_DEBUG_CHECKS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mutex outer;
    Mutex inner;
    const char *const unnested = "a lock scope closed while one opened after it is still open";
    EXPECT_DEATH(
        {
            MutexLock a(&outer);
            MutexLock b(&inner);
            a.Unlock();
        },
        unnested);
    EXPECT_DEATH(
        {
            MutexLock a(&outer);
            a.Unlock();
            MutexLock b(&inner);
            a.Lock();
        },
        unnested);
    tavro::HostCallSite site("test procedure");
    EXPECT_DEATH(
        {
            MutexLock a(&outer);
            tavro::CallHost(site, [] {});
        },
        "the host's test procedure called under a library lock");
    // Nested in order, let go early with nothing inside, and called with no lock: no stop.
    bool called = false;
    {
        MutexLock a(&outer);
        { MutexLock b(&inner); }
        a.Unlock();
        MutexLock b(&inner);
    }
    EXPECT_TRUE(tavro::CallHost(site, [&] { called = true; }));
    EXPECT_TRUE(called);
#else
    GTEST_SKIP() << "the checks are compiled into debug and sanitizer builds only";
#endif
}

TEST(DeferredRaises, AnotherThreadsLockDoesNotHoldThisThreadsRaises) {
    Mutex held;
    MutexLock lock(&held);
    Trace trace;
    std::thread other([&] {
        EXPECT_FALSE(DeferredRaises::IsOpen());
        trace.Raise("raised on the other thread", nullptr);
        trace.Add("the other thread goes on");
    });
    other.join();
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"raised on the other thread", "the other thread goes on"}));
}

// Thread A is in the first callback of a strand when the main thread raises on it under the same
// lock: the main thread goes on at once, and A makes the second callback after the first, so the
// host gets them in the order the lock gave them and never two at once.
TEST(DeferredRaises, AStrandsCallbacksComeInTheirLocksOrderOneAtATimeOnTheThreadThatIsInOne) {
    Mutex lock;
    RaiseStrand strand;
    std::mutex mutex;
    std::condition_variable changed;
    bool inFirst = false;
    bool letGo = false;
    std::vector<std::string> made;
    std::vector<std::thread::id> threads;
    const auto record = [&](const std::string &name) {
        std::lock_guard<std::mutex> guard(mutex);
        made.push_back(name);
        threads.push_back(std::this_thread::get_id());
    };
    std::thread a([&] {
        MutexLock locked(&lock);
        DeferredRaises::Raise(strand, [&] {
            record("first");
            std::unique_lock<std::mutex> guard(mutex);
            inFirst = true;
            changed.notify_all();
            changed.wait(guard, [&] { return letGo; });
        });
    });
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return inFirst; });
    }
    EXPECT_TRUE(strand.Busy());
    {
        MutexLock locked(&lock);
        DeferredRaises::Raise(strand, [&] { record("second"); });
        EXPECT_EQ(made.size(), 1u) << "not under the lock";
    }
    EXPECT_EQ(made.size(), 1u) << "the main thread went on: A makes it after the first";
    {
        std::lock_guard<std::mutex> guard(mutex);
        letGo = true;
        changed.notify_all();
    }
    a.join();
    ASSERT_EQ(made, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(threads[0], threads[1]) << "both on A";
    EXPECT_NE(threads[1], std::this_thread::get_id());
    EXPECT_FALSE(strand.Busy());
    // A strand's callback raised with no lock held is made at once, on this thread.
    DeferredRaises::Raise(strand, [&] { record("third"); });
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(threads[2], std::this_thread::get_id());
}

}  // namespace
