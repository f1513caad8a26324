/*
 * Turns host events into one readable line each and keeps the facts that other threads wait for.
 * Record formats an event with NameOf and Describe, then under one mutex updates the counters,
 * maps and lists, writes the line to the file and the console, and wakes the waiters. The query
 * methods read that state under the same mutex, and the wait methods sleep on the one condition
 * variable until their fact holds or the timeout passes. Facts are collected whether or not a file
 * is open.
 */
#include "event_trace.h"

#include <cstring>

#include "TavroClient.h"

namespace tavro_demo {

namespace {

// A code is looked up only together with its category, so the same number may appear under two
// categories.
struct EventName {
    int32_t category;
    int32_t code;
    const char *text;
};

constexpr EventName kNames[] = {
    {EVENT_DEVICE, EVT_DEV_EDITED, "device record edited"},
    {EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, "device login result"},
    {EVENT_DEVICE, EVT_DEV_STATUS_CHANGED, "device status changed"},
    {EVENT_DEVICE, EVT_DEV_RECORD_FILE_FOUND, "device recording found"},
    {EVENT_DEVICE, EVT_DEV_TALK_STARTED, "talk started"},
    {EVENT_DEVICE, EVT_DEV_TALK_STOPPED, "talk stopped"},
    {EVENT_DEVICE, EVT_DEV_REBOOT_RESULT, "reboot result"},
    {EVENT_DEVICE, EVT_DEV_TIME_SYNC_RESULT, "clock set"},
    {EVENT_DEVICE, EVT_DEV_LOG_CLEARED, "log cleared"},
    {EVENT_VIDEO, EVT_VIDEO_OPEN_RESULT, "live video open result"},
    {EVENT_VIDEO, EVT_VIDEO_CLOSED, "live video closed"},
    {EVENT_VIDEO, EVT_VIDEO_REOPEN_WINDOW, "window to be reopened"},
    {EVENT_VIDEO, EVT_VIDEO_RECONNECTED, "device session reconnected"},
    {EVENT_WINDOW, EVT_WND_LIVE_SHOWN, "window shows live video"},
    {EVENT_WINDOW, EVT_WND_CLOSED, "window closed"},
    {EVENT_WINDOW, EVT_WND_PICTURE_SIZE, "picture size"},
    {EVENT_WINDOW, EVT_WND_PLAYBACK_OPENED, "device playback opened"},
    {EVENT_WINDOW, EVT_WND_PLAYBACK_CLOSED, "device playback closed"},
    {EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_PROGRESS, "download progress"},
    {EVENT_WINDOW, EVT_WND_DOWNLOAD_TIME_PROGRESS, "download by time progress"},
    {EVENT_WINDOW, EVT_WND_DOWNLOAD_FILE_REFUSED, "download refused or stopped"},
    {EVENT_WINDOW, EVT_WND_TIME_TASK_RUNNING, "download by time refused"},
    {EVENT_WINDOW, EVT_WND_LOCAL_PAUSED, "local playback paused"},
    {EVENT_WINDOW, EVT_WND_PLAYBACK_STATE, "playback window"},
    {EVENT_WINDOW, EVT_WND_PLAYBACK_SPEED, "playback speed"},
    {EVENT_WINDOW, EVT_WND_AVI_CONVERTED, "AVI conversion finished"},
    {EVENT_WINDOW, EVT_WND_USER_DATA_LOADED, "user data loaded"},
    {EVENT_WINDOW, EVT_WND_STREAM_OPENED, "live stream opened"},
    {EVENT_TEXT, EVT_TEXT_ERROR_LINE, "error line"},
};

// The device-control events, which carry the outcome for the device in value 1: the talk events in
// value 2, the others in value 3.
bool IsResultEvent(int32_t code) {
    // Codes are compared without their category, so callers must check for EVENT_DEVICE first.
    return code == EVT_DEV_TALK_STARTED || code == EVT_DEV_TALK_STOPPED || code == EVT_DEV_REBOOT_RESULT ||
           code == EVT_DEV_TIME_SYNC_RESULT || code == EVT_DEV_LOG_CLEARED;
}
int32_t ResultOf(int32_t code, int32_t v2, int32_t v3) {
    // With v2 = 0 and v3 = 5, a talk event gives 0 and a reboot event gives 5.
    return code == EVT_DEV_TALK_STARTED || code == EVT_DEV_TALK_STOPPED ? v2 : v3;
}

const char *NameOf(int32_t category, int32_t code) {
    // The first match wins. An alarm's code is its type, so alarms are named by category alone,
    // and an unlisted pair still gets a line as "event".
    for (const EventName &name : kNames)
        if (name.category == category && name.code == code) return name.text;
    if (category == EVENT_ALARM) return "alarm";
    return "event";
}

// The values that mean something to a reader, by event.
std::string Describe(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4, intptr_t v5,
                     int32_t v6) {
    char text[256];
    // The order of the branches matters: each category's special codes come before its general
    // branch, which would otherwise take them. Channels arrive counted from 0 and are printed from
    // 1, so v2 = 0 reads as channel 1.
    if (category == EVENT_DEVICE && code == EVT_DEV_LOGIN_RESULT)
        std::snprintf(text, sizeof text, "device %d, result %d%s", v1, v3, v3 == 1 ? " (online)" : "");
    else if (category == EVENT_ALARM)
        std::snprintf(text, sizeof text, "type %d, device %d channel %d", code, v1, v2 + 1);
    else if (category == EVENT_DEVICE && IsResultEvent(code))
        std::snprintf(text, sizeof text, "device %d, result %d", v1, ResultOf(code, v2, v3));
    else if (category == EVENT_DEVICE && code == EVT_DEV_RECORD_FILE_FOUND && v3 < 0)
        std::snprintf(text, sizeof text, "device %d channel %d, the search ended (%d)", v1, v2 + 1, v3);
    else if (category == EVENT_DEVICE && code == EVT_DEV_RECORD_FILE_FOUND && v4 != 0) {
        // v4 carries the address of a record here. Copying its bytes into a local avoids relying
        // on the alignment of that address.
        LocalRecordFile file;
        std::memcpy(&file, reinterpret_cast<const void *>(v4), sizeof file);
        // The precision limits the path to the size of its array, so a path that fills it without
        // a terminator is not read past its end. Times 1000 and 1012 print as 12 s.
        std::snprintf(text, sizeof text, "device %d channel %d, %.*s, kind %d, %lld s", v1, file.Channel + 1,
                      static_cast<int>(sizeof file.FilePath), file.FilePath, file.Type,
                      static_cast<long long>(file.EndTime - file.StartTime));
    } else if (category == EVENT_DEVICE)
        std::snprintf(text, sizeof text, "device %d, values %d %d", v1, v2, v3);
    else if (category == EVENT_VIDEO && code == EVT_VIDEO_OPEN_RESULT)
        std::snprintf(text, sizeof text, "device %d channel %d stream %d, result %d", v1, v2 + 1, v3, v6);
    else if (category == EVENT_VIDEO)
        std::snprintf(text, sizeof text, "device %d channel %d window %d", v1, v2 + 1, v3);
    else if (category == EVENT_WINDOW && code == EVT_WND_PICTURE_SIZE)
        std::snprintf(text, sizeof text, "window %d, %d x %d", v1, v2, v3);
    else if (category == EVENT_WINDOW && code == EVT_WND_USER_DATA_LOADED)
        text[0] = '\0';
    else if (category == EVENT_WINDOW &&
             (code == EVT_WND_DOWNLOAD_FILE_PROGRESS || code == EVT_WND_DOWNLOAD_TIME_PROGRESS))
        std::snprintf(text, sizeof text, "device %d channel %d task %d, %d per mille, into %s", v1, v2 + 1, v3, v6,
                      v5 != 0 ? reinterpret_cast<const char *>(v5) : "");
    else if (category == EVENT_WINDOW && (code == EVT_WND_DOWNLOAD_FILE_REFUSED || code == EVT_WND_TIME_TASK_RUNNING))
        std::snprintf(text, sizeof text, "device %d channel %d, %s: %s", v1, v2 + 1, v3 == -2 ? "stopped" : "refused",
                      v4 != 0 ? reinterpret_cast<const char *>(v4) : "");
    else if (category == EVENT_WINDOW && code == EVT_WND_PLAYBACK_STATE)
        std::snprintf(text, sizeof text, "window %lld %s, device %d channel %d, %s", static_cast<long long>(v5),
                      v3 == 0 ? "started" : "stopped", v1, v2 + 1, v6 == 1 ? "device recording" : "local file");
    else if (category == EVENT_WINDOW && code == EVT_WND_PLAYBACK_SPEED)
        std::snprintf(text, sizeof text, "device %d channel %d, speed %d", v1, v2 + 1, v3);
    else if (category == EVENT_WINDOW && code == EVT_WND_AVI_CONVERTED)
        text[0] = '\0';
    else if (category == EVENT_WINDOW && code == EVT_WND_STREAM_OPENED)
        std::snprintf(text, sizeof text, "device %d window %d, fisheye %d", v1, v3, v2);
    else if (category == EVENT_WINDOW)
        std::snprintf(text, sizeof text, "device %d channel %d window %d, result %d", v1, v2 + 1, v3, v6);
    else if (category == EVENT_TEXT)
        std::snprintf(text, sizeof text, "%s", v4 != 0 ? reinterpret_cast<const char *>(v4) : "");
    else
        std::snprintf(text, sizeof text, "values %d %d %d %lld %lld %d", v1, v2, v3, static_cast<long long>(v4),
                      static_cast<long long>(v5), v6);
    // Copies the text up to its terminator; an empty result makes Record leave out the colon as
    // well.
    return text;
}

}  // namespace

// Mode "w" empties an existing trace. The times in it count from the construction of the object,
// not from this call.
bool EventTrace::Open(const std::string &path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_file = std::fopen(path.c_str(), "w");
    return m_file != nullptr;
}

// Clearing the pointer makes a second Close harmless and lets events that come later skip the
// file, while they are still counted and printed.
void EventTrace::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file != nullptr) std::fclose(m_file);
    m_file = nullptr;
}

void EventTrace::Record(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3, intptr_t v4, intptr_t v5,
                        int32_t v6) {
    // Formatting uses only the arguments, so it runs before the lock and does not hold up other
    // threads. The texts behind v4 and v5 are copied during this call.
    const std::string what = Describe(category, code, v1, v2, v3, v4, v5, v6);
    char line[384];
    std::snprintf(line, sizeof line, "event (%d, %d) %s%s%s", category, code, NameOf(category, code),
                  what.empty() ? "" : ": ", what.c_str());
    // Held to the end, so file, console and stored facts take events in the same order, and a
    // waiter sees an event's facts complete.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    ++m_countByCode[{category, code}];
    // A later login replaces the earlier result, so a device that fails first and then gets online
    // reads as online.
    if (category == EVENT_DEVICE && code == EVT_DEV_LOGIN_RESULT) m_loginResults[v1] = v3;
    if (category == EVENT_ALARM) ++m_alarms;
    // One slot per code and device: a second outcome that comes before the first is taken replaces
    // it.
    if (category == EVENT_DEVICE && IsResultEvent(code)) m_results[{code, v1}] = ResultOf(code, v2, v3);
    if (category == EVENT_WINDOW && code == EVT_WND_LIVE_SHOWN) m_shownWindows.insert(v3);
    if (category == EVENT_WINDOW && code == EVT_WND_CLOSED) m_shownWindows.erase(v3);
    // A negative v3 marks the end of a search rather than a recording, so it adds nothing to the
    // list.
    if (category == EVENT_DEVICE && code == EVT_DEV_RECORD_FILE_FOUND && v3 >= 0 && v4 != 0) {
        LocalRecordFile file;
        std::memcpy(&file, reinterpret_cast<const void *>(v4), sizeof file);
        m_found.push_back(file);
    }
    // Progress is per mille: 999 is still running, 1000 is complete. The path is copied into the
    // string, so it outlives the event.
    if (category == EVENT_WINDOW && code == EVT_WND_DOWNLOAD_FILE_PROGRESS && v6 == 1000 && v5 != 0)
        m_finishedDownload = reinterpret_cast<const char *>(v5);
    WriteLocked(line);
    std::printf("  %s\n", line);
    std::fflush(stdout);
    // Waiters with different conditions share this variable, so all are woken and each checks its
    // own.
    m_changed.notify_all();
}

void EventTrace::Line(const std::string &text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    WriteLocked(text);
}

// The caller must hold m_mutex; it is not recursive, so locking it here again would deadlock.
void EventTrace::WriteLocked(const std::string &line) {
    if (m_file == nullptr) return;
    // The steady clock keeps times from jumping when the system time is set; 1234 ms is written as
    // 1.234.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start);
    std::fprintf(m_file, "%7.3f  %s\n", static_cast<double>(ms.count()) / 1000.0, line.c_str());
    // Flushing each line keeps the trace readable up to the last event if the process ends
    // abruptly.
    std::fflush(m_file);
}

// Counts Record calls only; lines added through Line are not events.
int EventTrace::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

int32_t EventTrace::LastLoginResult(int32_t deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_loginResults.find(deviceId);
    return it != m_loginResults.end() ? it->second : 0;
}

// Turns false again when the window's closed event arrives.
bool EventTrace::WindowShown(int32_t window) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shownWindows.count(window) != 0;
}

// Returns a copy that the caller can use without the lock. Results of repeated searches add up, as
// the list is never emptied.
std::vector<LocalRecordFile> EventTrace::FoundFiles(int32_t deviceId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LocalRecordFile> out;
    for (const LocalRecordFile &file : m_found)
        if (file.DevID == deviceId) out.push_back(file);
    return out;
}

std::string EventTrace::FinishedDownload() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finishedDownload;
}

bool EventTrace::WaitFor(int32_t category, int32_t code, std::chrono::milliseconds timeout) {
    return WaitForCount(category, code, 1, timeout);
}

// Counts run from the start and are not used up, so an event that came before the call satisfies
// it at once. To wait for a further one, ask for a higher count.
bool EventTrace::WaitForCount(int32_t category, int32_t code, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_countByCode[{category, code}] >= count; });
}

bool EventTrace::WaitForAlarm(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_alarms > 0; });
}

// An outcome that arrived before the call is returned at once. Erasing it makes the next call wait
// for a new one; on a timeout *result is left untouched.
bool EventTrace::WaitForResult(int32_t code, int32_t deviceId, int32_t *result, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool came = m_changed.wait_for(lock, timeout, [&] { return m_results.count({code, deviceId}) != 0; });
    if (came) {
        *result = m_results[{code, deviceId}];
        m_results.erase({code, deviceId});
    }
    return came;
}

}  // namespace tavro_demo
