// Building blocks of the SDK stand-ins' callback threads, with the guarantee that real SDKs give:
// once an unregistration, a stop or a clean-up returns, no SDK thread is inside the user's callback
// any more and none enters it again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavro_sim {

// One registered callback: a function pointer and its user value. Call runs it outside the slot's
// lock; Set replaces it and returns only when no other thread is still running the old one (a
// thread that changes the slot from inside the callback does not wait for itself).
template <class Fn>
class CallbackSlot {
public:
    void Set(Fn fn, void *user) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_fn = fn;
        m_user = user;
        const int own = t_depth.count(this);
        m_cv.wait(lock, [&] { return m_inFlight <= own; });
    }

    bool Empty() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fn == nullptr;
    }

    // Runs invoke(fn, user) when a callback is set; false when none is.
    template <class Invoke>
    bool Call(Invoke &&invoke) {
        Fn fn;
        void *user;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_fn) return false;
            fn = m_fn;
            user = m_user;
            ++m_inFlight;
        }
        t_depth.enter(this);
        invoke(fn, user);
        t_depth.leave(this);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_inFlight;
        }
        m_cv.notify_all();
        return true;
    }

private:
    // How often the calling thread is inside each slot (callbacks may nest through other slots).
    struct Depth {
        std::deque<const void *> inside;
        int count(const void *slot) const {
            int n = 0;
            for (const void *p : inside) n += (p == slot);
            return n;
        }
        void enter(const void *slot) { inside.push_back(slot); }
        void leave(const void *slot) {
            for (auto it = inside.rbegin(); it != inside.rend(); ++it) {
                if (*it == slot) {
                    inside.erase(std::next(it).base());
                    return;
                }
            }
        }
    };
    static thread_local Depth t_depth;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    Fn m_fn = nullptr;
    void *m_user = nullptr;
    int m_inFlight = 0;
};

template <class Fn>
thread_local typename CallbackSlot<Fn>::Depth CallbackSlot<Fn>::t_depth;

// A thread of an SDK stand-in that runs posted tasks one after another (disconnects, reconnects,
// alarms). Tasks carry a tag (a login handle, say) so that one login's pending work can be
// cancelled. Stop and Cancel return only when the affected tasks are neither queued nor running,
// except for the task that the calling thread itself is running.
class CallbackThread {
public:
    // `name` names the thread "sim-<name>".
    explicit CallbackThread(std::string name);
    ~CallbackThread();  // Stop()
    CallbackThread(const CallbackThread &) = delete;
    CallbackThread &operator=(const CallbackThread &) = delete;

    void Start();
    // Drops the queued tasks, waits for the running one and joins the thread.
    void Stop();
    void Post(int64_t tag, std::function<void()> task);
    // Drops the queued tasks of `tag` and waits until a running task of `tag` has ended.
    void Cancel(int64_t tag);
    // Waits until the queue is empty and no task runs; false on time-out.
    bool Drain(int timeoutMs);
    bool OnThread() const;

private:
    struct State;
    static void Run(std::shared_ptr<State> state, uint64_t generation, std::string name);

    std::string m_name;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}  // namespace tavro_sim
