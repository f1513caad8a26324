/*
 * Runs callback procedures on a CMyThread and checks when they run, how often and with which user
 * value. Except where no procedure is set, a test gives SetCallBack a procedure and the address of
 * its own state, starts the thread, waits with Ended and then reads that state back. Gate holds a
 * run open so that calls on a busy thread can be tried, and OwnerLoop ends through a flag its
 * owner sets. The state is declared before the thread object, so it outlives the thread that uses
 * it.
 */
#include "common/my_thread.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "common/lifecycle.h"
#include "support/wait_until.h"

namespace {

// Generous bound for a thread that should end at once; only a hang exceeds it.
constexpr int kEndWaitMs = 10000;

struct Calls {
    std::atomic<int> count{0};
    std::atomic<void *> lastUser{nullptr};
};

void TAVRO_CALL CountCall(void *user) {
    auto *calls = static_cast<Calls *>(user);
    calls->lastUser.store(user);
    calls->count.fetch_add(1);
}

// Adds 100 where CountCall adds 1, so a single run of the refused procedure could not be mistaken
// for a run of the other one.
void TAVRO_CALL OtherCall(void *user) { static_cast<Calls *>(user)->count.fetch_add(100); }

// A procedure that runs until released, so a test can act while the thread runs.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    int calls = 0;

    void WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return entered; });
    }
    // For use between runs only. A stale entered would let the next WaitEntered return before the
    // thread is in, and a stale released would let the run pass straight through. The call count
    // stays, so it adds up over runs.
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex);
        entered = false;
        released = false;
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // The flag is set under the mutex so that a waiter cannot check it, miss the change and then
    // sleep through the notification.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
};

// Waiting on cv gives the mutex up, which is what lets WaitEntered and Release take it while this
// procedure is still running.
void TAVRO_CALL HoldUntilReleased(void *user) {
    auto *gate = static_cast<Gate *>(user);
    std::unique_lock<std::mutex> lock(gate->mutex);
    ++gate->calls;
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [gate] { return gate->released; });
}

struct OwnerLoop {
    std::atomic<bool> stop{false};
    std::atomic<int> turns{0};
};

void TAVRO_CALL LoopUntilStopped(void *user) {
    auto *owner = static_cast<OwnerLoop *>(user);
    while (!owner->stop.load()) {
        owner->turns.fetch_add(1);
        CMyThread::Msleep(1000);
    }
}

// False means the thread was still running when the wait ran out.
bool Ended(CMyThread &t) { return t.wait(QDeadlineTimer(kEndWaitMs)); }

TEST(MyThread, WithoutProcedureEndsAtOnce) {
    CMyThread t;
    ASSERT_TRUE(t.StartThread());
    EXPECT_TRUE(Ended(t));
    EXPECT_TRUE(t.isFinished());
}

TEST(MyThread, CallsProcedureOncePerStartWithItsUserValue) {
    Calls calls;
    CMyThread t;
    ASSERT_TRUE(t.SetCallBack(&CountCall, &calls));
    ASSERT_TRUE(t.StartThread());
    ASSERT_TRUE(Ended(t));
    EXPECT_EQ(calls.count.load(), 1);
    EXPECT_EQ(calls.lastUser.load(), &calls);

    // Clearing the recorded pointer makes the second run prove the value again. SetCallBack is not
    // repeated, so this start must reuse what the first call stored.
    calls.lastUser.store(nullptr);
    ASSERT_TRUE(t.StartThread());
    ASSERT_TRUE(Ended(t));
    EXPECT_EQ(calls.count.load(), 2);
    EXPECT_EQ(calls.lastUser.load(), &calls);
}

TEST(MyThread, OwnerLoopEndsAfterItsStopFlag) {
    tavro::Clock::SetScaleForTests(50);
    OwnerLoop owner;
    CMyThread t;
    ASSERT_TRUE(t.SetCallBack(&LoopUntilStopped, &owner));
    ASSERT_TRUE(t.StartThread());
    EXPECT_TRUE(tavro_test::WaitUntil([&] { return owner.turns.load() >= 3; }));
    owner.stop.store(true);
    EXPECT_TRUE(Ended(t));
    tavro::Clock::SetScaleForTests(1);
}

TEST(MyThread, SetCallBackAndStartAreRefusedWhileRunning) {
    Gate gate;
    Calls calls;
    CMyThread t;
    ASSERT_TRUE(t.SetCallBack(&HoldUntilReleased, &gate));
    ASSERT_TRUE(t.StartThread());
    gate.WaitEntered();

    EXPECT_FALSE(t.SetCallBack(&OtherCall, &calls));
    EXPECT_FALSE(t.StartThread());
    gate.Release();
    ASSERT_TRUE(Ended(t));

    // The refused call changed nothing: the next run holds the gate again.
    gate.Reset();
    ASSERT_TRUE(t.StartThread());
    gate.WaitEntered();
    gate.Release();
    ASSERT_TRUE(Ended(t));
    EXPECT_EQ(gate.Calls(), 2);
    EXPECT_EQ(calls.count.load(), 0);

    // Once finished, the procedure can be replaced.
    EXPECT_TRUE(t.SetCallBack(&CountCall, &calls));
    ASSERT_TRUE(t.StartThread());
    ASSERT_TRUE(Ended(t));
    EXPECT_EQ(calls.count.load(), 1);
}

TEST(MyThread, DeletingAFinishedThreadIsClean) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    qputenv("TAVRO_HOME", home.path().toLocal8Bit());
    tavro::Lifecycle::Open();

    Calls calls;
    auto t = std::make_unique<CMyThread>();
    ASSERT_TRUE(t->SetCallBack(&CountCall, &calls));
    ASSERT_TRUE(t->StartThread());
    ASSERT_TRUE(Ended(*t));
    t.reset();
    EXPECT_EQ(calls.count.load(), 1);
    // Nothing was worth an error-log line, so no log was started.
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/ErrorLog")));

    tavro::Lifecycle::Close();
    qunsetenv("TAVRO_HOME");
}

}  // namespace
