// GuardedCallbackPair: a session's registered callback and user value, read by SDK threads, whose
// replacement or clearing waits until no other thread is inside a call of the old pair (a call made
// from inside that callback itself is not waited for), so the registering object may be deleted
// afterwards. The sessions of every vendor family keep their callback pairs in it, those of kinds 0
// and 1 with their registration in SessionCallbacks below.
#pragma once

#include <cstdint>
#include <map>

#include "common/mutex.h"
#include "device/socket_interface.h"

// A registered callback and its user value whose replacement waits for the calls in flight.
template <class Fn>
class GuardedCallbackPair {
public:
    using Value = typename SessionCallbackPair<Fn>::Value;

    // Stores the pair, then waits until every call of the previous pair made by other threads has
    // returned.
    void Set(Fn callback, void *user) {
        tavro::MutexLock lock(&m_mutex);
        m_value.callback = callback;
        m_value.user = user;
        // Calls that start from now on see the new pair and are not waited for.
        const uint64_t generation = ++m_generation;
        const int own = t_depth.owner == this ? t_depth.count : 0;
        while (OlderInFlightLocked(generation) != own) m_idle.Wait(&m_mutex);
    }
    Value Get() const {
        tavro::MutexLock lock(&m_mutex);
        return m_value;
    }
    // Calls `call(callback, user)` with the stored pair when one is stored; false otherwise. Set on
    // another thread waits until `call` has returned.
    template <class Call>
    bool Invoke(Call &&call) {
        Value value;
        uint64_t generation = 0;
        {
            tavro::MutexLock lock(&m_mutex);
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
            tavro::MutexLock lock(&m_mutex);
            auto it = m_inFlight.find(generation);
            if (--it->second == 0) m_inFlight.erase(it);
        }
        m_idle.SignalAll();
        return true;
    }

private:
    // How many calls of which pair the current thread is inside.
    struct Depth {
        const void *owner = nullptr;
        int count = 0;
    };
    static thread_local Depth t_depth;

    // The calls in flight that use a pair older than `generation`.
    int OlderInFlightLocked(uint64_t generation) const REQUIRES(m_mutex) {
        int older = 0;
        for (const auto &entry : m_inFlight) {
            if (entry.first < generation) older += entry.second;
        }
        return older;
    }

    mutable tavro::Mutex m_mutex;
    tavro::CondVar m_idle;
    Value m_value GUARDED_BY(m_mutex);
    uint64_t m_generation GUARDED_BY(m_mutex) = 0;
    // calls in flight by the generation of the pair they use
    std::map<uint64_t, int> m_inFlight GUARDED_BY(m_mutex);
};

template <class Fn>
thread_local typename GuardedCallbackPair<Fn>::Depth GuardedCallbackPair<Fn>::t_depth;

// The message and disconnect callbacks (kinds 0 and 1 of RegisterCallback) that a session keeps
// for its SDK's threads, and their registration: every session's (the maker's adds its reconnect
// kind of its own).
class SessionCallbacks {
public:
    // Whether the session takes a message callback at all (ONVIF devices send no messages).
    enum class Messages { Taken, Refused };
    explicit SessionCallbacks(Messages messages = Messages::Taken) : m_messages(messages) {}

    // RegisterCallback of such a session: kind 1 stores the disconnect pair and kind 0 the message
    // pair (a null callback clears its kind, once the calls in flight have returned), each
    // answering 1; a refused message kind answers -25 and stores nothing; any other kind answers
    // itself.
    int32_t Register(int32_t kind, SessionAnyCallback callback, void *user) {
        switch (kind) {
            case SessionCallback_Message:
                if (m_messages == Messages::Refused) return TAVRO_NOT_SUPPORTED;
                m_message.Set(FromSessionCallback<SessionMessageCallback>(callback), user);
                return 1;
            case SessionCallback_Disconnect:
                m_disconnect.Set(FromSessionCallback<SessionDisconnectCallback>(callback), user);
                return 1;
            default: return kind;
        }
    }
    // Clears both kinds, after the calls in flight.
    void Clear() {
        m_disconnect.Set(nullptr, nullptr);
        m_message.Set(nullptr, nullptr);
    }

    GuardedCallbackPair<SessionMessageCallback> &Message() { return m_message; }
    GuardedCallbackPair<SessionDisconnectCallback> &Disconnect() { return m_disconnect; }
    const GuardedCallbackPair<SessionMessageCallback> &Message() const { return m_message; }
    const GuardedCallbackPair<SessionDisconnectCallback> &Disconnect() const { return m_disconnect; }

private:
    const Messages m_messages;
    GuardedCallbackPair<SessionMessageCallback> m_message;
    GuardedCallbackPair<SessionDisconnectCallback> m_disconnect;
};
