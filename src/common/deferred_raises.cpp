#include "common/deferred_raises.h"

#include <utility>

#include "common/debug_check.h"

namespace tavro {

namespace {

thread_local DeferredRaises *t_innermost = nullptr;

}  // namespace

DeferredRaises::DeferredRaises() : m_outer(t_innermost) { t_innermost = this; }

DeferredRaises::~DeferredRaises() {
    // Scopes close in the reverse order of their opening, as the locks that open them nest. One
    // that closes while a scope opened after it is still open (an outer lock let go early while an
    // inner one is held) would leave the inner scope queueing into a closed one, whose callbacks
    // would then be lost or raised from a frame that has gone.
    TAVRO_DEBUG_CHECK(t_innermost == this,
                      "a lock scope closed while one opened after it is still open "
                      "(an outer lock let go while an inner one is held)");
    t_innermost = m_outer;
    if (m_raises.empty()) return;
    if (m_outer != nullptr) {
        for (auto &raise : m_raises) m_outer->m_raises.push_back(std::move(raise));
        return;
    }
    // The queue is taken first: a callback may open scopes of its own (it calls into the library),
    // and those raise on their own.
    std::vector<std::function<void()>> raises;
    raises.swap(m_raises);
    for (auto &raise : raises) raise();
}

void DeferredRaises::Raise(std::function<void()> raise) {
    if (!raise) return;
    if (t_innermost != nullptr) {
        t_innermost->m_raises.push_back(std::move(raise));
        return;
    }
    raise();
}

void DeferredRaises::Raise(RaiseStrand &strand, std::function<void()> raise) {
    if (!raise) return;
    strand.Append(std::move(raise));
    RaiseStrand *const lane = &strand;
    Raise([lane] { lane->Drain(); });
}

bool DeferredRaises::IsOpen() { return t_innermost != nullptr; }

bool RaiseStrand::Busy() const {
    SerialMutexLock lock(&m_mutex);
    return m_busy;
}

void RaiseStrand::Append(std::function<void()> raise) {
    SerialMutexLock lock(&m_mutex);
    m_calls.push_back(std::move(raise));
}

void RaiseStrand::Drain() {
    m_mutex.Lock();
    if (m_busy) {
        m_mutex.Unlock();
        return;
    }
    m_busy = true;
    while (!m_calls.empty()) {
        std::function<void()> call = std::move(m_calls.front());
        m_calls.pop_front();
        m_mutex.Unlock();
        call();
        m_mutex.Lock();
    }
    m_busy = false;
    m_mutex.Unlock();
}

}  // namespace tavro
