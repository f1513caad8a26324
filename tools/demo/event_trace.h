// The demo's record of host events: every event becomes one readable line of events.log (and of
// the console), and the few facts the demo waits for are kept for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TavroClient.h"

namespace tavro_demo {

class EventTrace {
public:
    bool Open(const std::string &path);
    void Close();

    // Called from the event callback, on any library thread.
    void Record(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4, intptr_t v5,
                int32_t v6);
    // A line of the demo's own (a step, a result).
    void Line(const std::string &text);

    int Count();
    // The result of the device's last login event; 0 when none came.
    int32_t LastLoginResult(int32_t deviceId);
    // True once the window reported live video (3, 0).
    bool WindowShown(int32_t window);
    // The device recordings the record searches found, in order.
    std::vector<LocalRecordFile> FoundFiles(int32_t deviceId);
    // The target path of the last download by file that reached its end; empty while none did.
    std::string FinishedDownload();
    bool WaitFor(int32_t category, int32_t code, std::chrono::milliseconds timeout);
    // Waits for the next outcome of a device-control event (category 1: talk, reboot, clock, log)
    // of the device, and takes it.
    bool WaitForResult(int32_t code, int32_t deviceId, int32_t *result, std::chrono::milliseconds timeout);
    bool WaitForCount(int32_t category, int32_t code, size_t count, std::chrono::milliseconds timeout);
    // Waits for a device alarm (category 8, any type).
    bool WaitForAlarm(std::chrono::milliseconds timeout);

private:
    void WriteLocked(const std::string &line);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    FILE *m_file = nullptr;
    int m_count = 0;
    std::map<std::pair<int32_t, int32_t>, size_t> m_countByCode;
    std::map<int32_t, int32_t> m_loginResults;
    size_t m_alarms = 0;
    std::map<std::pair<int32_t, int32_t>, int32_t> m_results;  // (code, device) -> value 3
    std::set<int32_t> m_shownWindows;
    std::vector<LocalRecordFile> m_found;
    std::string m_finishedDownload;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace tavro_demo
