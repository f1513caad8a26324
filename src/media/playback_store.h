// CPlaybackStore: the process-wide holder of what the playback front, the playback module and the
// playback sessions share: the pages of record-search results and the tasks of the playbacks and
// downloads by file or by time. The front creates tasks on the host's threads and posts their ids
// on the bus; the module and the front's own threads look them up by id.
//
// Task ids. A playback by file is keyed by its window number (256-319); downloads and by-time tasks
// take their ids from NextTaskId, which never gives a playback window's number, so a download can
// never replace or be mistaken for a window's playback.
//
// Lifetime. A task is fixed once added: Add stores a copy and hands out shared pointers to it; a
// later Add of the same id replaces the stored pointer (a lookup after it gets the new task) while
// every holder of the old one keeps reading it intact until it lets go. Only the current index
// changes after the Add: it is atomic, advanced by the front as files end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "TavroClient.h"
#include "common/records.h"
#include "platform/win_types.h"

// The host's progress procedure of one file playback or download: the window number, the position
// in per mille (0-1000) or -1 when the window's playback has ended or stopped, the player's time of
// the current frame (low and high 32 bits; 0 for players that give none), and the user value.
typedef void(TAVRO_CALL *PlaybackProgressProc)(int32_t wndNo, int32_t value, int32_t timeLow, int32_t timeHigh,
                                               void *user);

// One stored page of a record search.
struct SearchResultPage {
    int32_t Count = 0;
    int32_t Total = 0;  // the count again
    int32_t DeviceID = 0;
    std::vector<RecordFileInfo> Entries;  // Count entries
};

// A playback or download of device or local recording files, one after the other.
struct PlaybackFileTask {
    int32_t TaskID = 0;    // the window number of a playback; NextTaskId of a download
    int32_t DeviceID = 0;  // device of the first file entry
    int32_t Channel = 0;   // channel of the first file entry, 0-based
    int32_t WndNo = -1;    // playback window; -1 for a download
    HWND_T Hwnd = 0;       // the window's native handle; 0 for a download
    int64_t SeekTime = 0;  // a playback's start inside the first file, seconds since 1970 (0: its start)
    // The file entry played or downloaded now; the only field that changes after the Add.
    mutable std::atomic<int32_t> CurrentIndex{0};
    int32_t Provider = 0;                // provider word of the host's entries (the last one given)
    std::vector<LocalRecordInfo> Files;  // in playing order
    PlaybackProgressProc ProgressProc = nullptr;
    void *User = nullptr;

    PlaybackFileTask() = default;
    PlaybackFileTask(const PlaybackFileTask &other);
    PlaybackFileTask &operator=(const PlaybackFileTask &other);

    // The entry at the current index into *out; false (nothing written) when the index lies
    // outside the list.
    bool CurrentFile(LocalRecordInfo *out) const;
};

// A playback or download of a device channel's recordings of a time span.
struct PlaybackTimeTask {
    int32_t TaskID = 0;     // NextTaskId
    int32_t StartTime = 0;  // seconds since 1970
    int32_t EndTime = 0;
    int32_t DeviceID = 0;
    int32_t Channel = 0;  // 0-based
    int32_t WndNo = -1;   // playback window; -1 for a download
    HWND_T Hwnd = 0;
};

class CPlaybackStore {
public:
    // The store; it lives until the process ends.
    static CPlaybackStore *Instance();

    // A new id for a download or a by-time task: the next request sequence number of the hub
    // (which skips the playback window numbers 256-319). -1 when the library does not run.
    static int32_t NextTaskId();

    // Saved search conditions are not kept: always -1, *out untouched.
    int32_t GetSearchCond(int32_t deviceId, RecordSearchCond *out) const;

    // Result pages. AddSearchResult stores a copy under the page number (replacing one); 0.
    // StoreSearchResult takes the first free page number and stores the page under it in one step,
    // so that searches reporting at once never share a number; it returns the number.
    int32_t AddSearchResult(int32_t page, const SearchResultPage &result);
    int32_t StoreSearchResult(const SearchResultPage &result);
    // 0 and a copy, or -1 (*out untouched).
    int32_t GetSearchResult(int32_t page, SearchResultPage *out) const;
    // 0, or -1 when there is no such page.
    int32_t RemoveSearchResult(int32_t page);
    size_t SearchResultCount() const;

    // File tasks: Add stores a copy under the id (its TaskID set to the id), replacing an older one;
    // 0. Get: the stored task, or null. Remove: 0, or -1 when absent.
    int32_t AddFileTask(int32_t taskId, const PlaybackFileTask &task);
    std::shared_ptr<const PlaybackFileTask> GetFileTask(int32_t taskId) const;
    int32_t RemoveFileTask(int32_t taskId);
    size_t FileTaskCount() const;

    // Time tasks, the same.
    int32_t AddTimeTask(int32_t taskId, const PlaybackTimeTask &task);
    std::shared_ptr<const PlaybackTimeTask> GetTimeTask(int32_t taskId) const;
    int32_t RemoveTimeTask(int32_t taskId);
    size_t TimeTaskCount() const;

private:
    mutable std::mutex m_pageMutex;
    std::map<int32_t, SearchResultPage> m_pages;
    mutable std::mutex m_fileTaskMutex;
    std::map<int32_t, std::shared_ptr<const PlaybackFileTask>> m_fileTasks;
    mutable std::mutex m_timeTaskMutex;
    std::map<int32_t, std::shared_ptr<const PlaybackTimeTask>> m_timeTasks;
};
