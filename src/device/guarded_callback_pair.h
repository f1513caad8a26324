// GuardedCallbackPair: a session's registered callback and user value, read by SDK threads, whose
// replacement or clearing waits until no other thread is inside a call of the old pair (a call made
// from inside that callback itself is not waited for), so the registering object may be deleted
// afterwards. The sessions of every vendor family keep their callback pairs in it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "device/socket_interface.h"

// A registered callback and its user value whose replacement waits for the calls in flight.
template <class Fn>
class GuardedCallbackPair {
public:
    using Value = typename SessionCallbackPair<Fn>::Value;

    // Stores the pair, then waits until every call of the previous pair made by other threads has
    // returned.
    void Set(Fn callback, void *user) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_value.callback = callback;
        m_value.user = user;
        // Calls that start from now on see the new pair and are not waited for.
        const uint64_t generation = ++m_generation;
        const int own = t_depth.owner == this ? t_depth.count : 0;
        m_idle.wait(lock, [&] {
            int older = 0;
            for (const auto &entry : m_inFlight) {
                if (entry.first < generation) older += entry.second;
            }
            return older == own;
        });
    }
    Value Get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    // Calls `call(callback, user)` with the stored pair when one is stored; false otherwise. Set on
    // another thread waits until `call` has returned.
    template <class Call>
    bool Invoke(Call &&call) {
        Value value;
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_value.callback == nullptr) return false;
            value = m_value;
            generation = m_generation;
            ++m_inFlight[generation];
        }
        const Depth saved = t_depth;
        t_depth.count = t_depth.owner == this ? t_depth.count + 1 : 1;
        t_depth.owner = this;
        call(value.callback, value.user);
        t_depth = saved;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_inFlight.find(generation);
            if (--it->second == 0) m_inFlight.erase(it);
        }
        m_idle.notify_all();
        return true;
    }

private:
    // How many calls of which pair the current thread is inside.
    struct Depth {
        const void *owner = nullptr;
        int count = 0;
    };
    static thread_local Depth t_depth;

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    Value m_value;
    uint64_t m_generation = 0;
    std::map<uint64_t, int> m_inFlight;  // calls in flight by the generation of the pair they use
};

template <class Fn>
thread_local typename GuardedCallbackPair<Fn>::Depth GuardedCallbackPair<Fn>::t_depth;
