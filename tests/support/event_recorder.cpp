/*
 * Collects events from whichever threads raise them into one list under a mutex, and wakes the
 * waiters after each addition. An event enters at the callback, gets the memory behind value 4
 * copied if its category and code were registered, passes the hook and only then becomes visible
 * to look-ups. Captures and the hook must therefore be set before the event is raised. Look-ups
 * return copies, which stay valid when the list grows or is cleared.
 */
#include "support/event_recorder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tavro_test {

int32_t TAVRO_CALL EventRecorder::Callback(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3,
                                           intptr_t v4, intptr_t v5, int32_t v6, void *user) {
    auto *self = static_cast<EventRecorder *>(user);
    if (self == nullptr) return 0;
    HostEvent ev{category, code, v1, v2, v3, v4, v5, v6, user, {}, {}};
    self->Record(std::move(ev));
    return 0;
}

void EventRecorder::CaptureTextFor(int32_t category, int32_t code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_textEvents.emplace_back(category, code);
}

// The size is trusted when the event comes: that many bytes are read from value 4, zero bytes
// included.
void EventRecorder::CaptureBytesFor(int32_t category, int32_t code, size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_byteEvents.push_back({{category, code}, size});
}

void EventRecorder::SetHook(std::function<void(const HostEvent &)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

void EventRecorder::Record(HostEvent ev) {
    std::function<void(const HostEvent &)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &t : m_textEvents)
            if (t.first == ev.category && t.second == ev.code && ev.v4 != 0)
                ev.text4 = reinterpret_cast<const char *>(ev.v4);
        for (const auto &b : m_byteEvents)
            if (b.first.first == ev.category && b.first.second == ev.code && ev.v4 != 0)
                ev.bytes4.assign(reinterpret_cast<const char *>(ev.v4), b.second);
        // Copied so that it can run with the lock released; a hook that calls the recorder would
        // otherwise lock the same non-recursive mutex twice.
        hook = m_hook;
    }
    // The event is not in the list yet, so a hook that waits for its own event on this thread
    // would time out.
    if (hook) hook(ev);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(ev));
    }
    m_cv.notify_all();
}

std::vector<HostEvent> EventRecorder::Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<HostEvent> EventRecorder::EventsOf(int32_t category, int32_t code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<HostEvent> out;
    for (const auto &e : m_events)
        if (e.category == category && e.code == code) out.push_back(e);
    return out;
}

namespace {

HostEvent Blank(int32_t category, int32_t code) {
    constexpr int32_t none = EventRecorder::kNoValue;
    return HostEvent{category, code, none, none, none, none, none, none, nullptr, {}, {}};
}

}  // namespace

// With two matching events, n = 1 gives the second and n = 2 fails the test.
HostEvent EventRecorder::Nth(int32_t category, int32_t code, size_t n) {
    const std::vector<HostEvent> list = EventsOf(category, code);
    if (n < list.size()) return list[n];
    ADD_FAILURE() << "no event (" << category << ", " << code << ") number " << n << ": " << list.size() << " came";
    return Blank(category, code);
}

HostEvent EventRecorder::Last(int32_t category, int32_t code) {
    const std::vector<HostEvent> list = EventsOf(category, code);
    if (!list.empty()) return list.back();
    ADD_FAILURE() << "no event (" << category << ", " << code << ") came";
    return Blank(category, code);
}

bool EventRecorder::WaitFor(int32_t category, int32_t code, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts from the last Clear(), so events that came before the call satisfy it too.
    return m_cv.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto &e : m_events)
            if (e.category == category && e.code == code) ++n;
        return n >= count;
    });
}

void EventRecorder::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

}  // namespace tavro_test
