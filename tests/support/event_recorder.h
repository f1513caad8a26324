// A thread-safe recorder of host events for tests: install Callback() as the event callback with
// the recorder as user value, then wait for events with time-outs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TavroClient.h"

namespace tavro_test {

struct HostEvent {
    int32_t category;
    int32_t code;
    int32_t v1, v2, v3;
    intptr_t v4, v5;
    int32_t v6;
    void *user;
    std::string text4;   // value 4 read as a text when the test asked for it
    std::string bytes4;  // raw bytes copied from value 4 inside the callback, when asked for
};

class EventRecorder {
public:
    static int32_t TAVRO_CALL Callback(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4,
                                       intptr_t v5, int32_t v6, void *user);

    // Events whose value 4 is a text (copied inside the callback, where the pointer is valid).
    void CaptureTextFor(int32_t category, int32_t code);
    // Events whose value 4 points to a record of `size` bytes.
    void CaptureBytesFor(int32_t category, int32_t code, size_t size);
    // Runs inside the callback for every event (on the raising thread).
    void SetHook(std::function<void(const HostEvent &)> hook);

    std::vector<HostEvent> Events();
    std::vector<HostEvent> EventsOf(int32_t category, int32_t code);
    // The n-th (from 0) and the last event of (category, code) recorded so far. When there is no
    // such event the test fails there and the answer is a blank event of that category and code
    // (every value kNoValue), so that a read after a wait that failed fails the checks that follow
    // instead of reading past the end of a list.
    static constexpr int32_t kNoValue = INT32_MIN;
    HostEvent Nth(int32_t category, int32_t code, size_t n);
    HostEvent Last(int32_t category, int32_t code);
    // Waits until `count` events of (category, code) were recorded; false on time-out.
    bool WaitFor(int32_t category, int32_t code, size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    void Clear();

private:
    void Record(HostEvent ev);

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<HostEvent> m_events;
    std::vector<std::pair<int32_t, int32_t>> m_textEvents;
    std::vector<std::pair<std::pair<int32_t, int32_t>, size_t>> m_byteEvents;
    std::function<void(const HostEvent &)> m_hook;
};

}  // namespace tavro_test
