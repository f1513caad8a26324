// CPlaybackStore: the process-wide holder of what the playback front, the playback module and its
// sessions share: the pages of device record-search results and the tasks of playbacks and
// downloads by file and by time. The front creates a task on the host's thread and posts its id on
// the bus; the module, the sessions and the front's own threads look it up by that id.
//
// Tasks are fixed once stored: a task is stored and handed out as a shared pointer, so that a
// holder keeps reading the task it looked up while a later Add of the same id replaces it for
// everyone who looks it up afterwards. The one field that changes, the index of the file that plays
// now, is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"
#include "common/records.h"
#include "platform/win_types.h"

// The host's progress procedure of a by-file playback or download (TavroClient.h).
using PlaybackProgressProc = TavroPlaybackProgressCallback;

// One stored page of a record search: the entries of one search callback.
struct SearchResultPage {
    int32_t count = 0;
    int32_t total = 0;  // the count again
    int32_t deviceId = 0;
    std::vector<RecordFileInfo> entries;
};

// A by-file playback or download. The task id is the playback window's number (256-319) for a
// playback, a new task id (CPlaybackStore::NewTaskId) for a download.
struct PlaybackFileTask {
    int32_t taskId = 0;
    int32_t deviceId = 0;   // of the first file entry
    int32_t channel = 0;    // of the first file entry, 0-based
    int32_t windowNo = -1;  // -1 for a download
    HWND_T windowHandle = 0;
    int64_t seekTime = 0;  // seconds since 1970: where to start inside the first file; 0 at its start
    mutable std::atomic<int32_t> currentIndex{0};  // the file that plays or downloads now
    int32_t provider = 0;                          // VendorType of the host's file entries
    std::vector<LocalRecordInfo> files;            // in playing order
    PlaybackProgressProc progress = nullptr;
    void *user = nullptr;

    PlaybackFileTask() = default;
    PlaybackFileTask(const PlaybackFileTask &other);
    PlaybackFileTask &operator=(const PlaybackFileTask &other);

    int32_t CurrentIndex() const { return currentIndex.load(std::memory_order_acquire); }
    // The entry at the current index, copied into *out; false (nothing written) when the index lies
    // outside the list.
    bool CurrentFile(LocalRecordInfo *out) const;
};

// A by-time playback or download. Times are seconds since 1970.
struct PlaybackTimeTask {
    int32_t taskId = 0;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int32_t deviceId = 0;
    int32_t channel = 0;    // 0-based
    int32_t windowNo = -1;  // -1 for a download
    HWND_T windowHandle = 0;
};

class CPlaybackStore {
public:
    // The store, created on first use; it lives until the process ends.
    static CPlaybackStore *Instance();

    // A new id for a download or a by-time task: the hub's next request sequence number, passing
    // over 256-319, the numbers of the playback windows whose by-file tasks use them as ids.
    static int32_t NewTaskId();
    static bool IsPlaybackWindowId(int32_t id);

    // Saved search conditions: nothing saves one, so there is never one to give (-1).
    int32_t GetSearchCond(int32_t deviceId, RecordSearchCond *out) const;

    // Result pages. Add stores a copy under the number, replacing an older page; AddAtFreePage
    // takes the first number without a page and stores the copy there in one step, and returns the
    // number. Get: 0 and a copy, or -1. Remove: 0, or -1 when there is no such page.
    int32_t AddSearchResult(int32_t page, const SearchResultPage &result);
    int32_t AddSearchResultAtFreePage(const SearchResultPage &result);
    int32_t GetSearchResult(int32_t page, SearchResultPage *out) const;
    int32_t RemoveSearchResult(int32_t page);

    // Tasks: Add stores a copy under the id (replacing the task of that id for later look-ups), 0.
    // Get: the task, or null. Remove: 0, or -1 when there is none.
    int32_t AddFileTask(int32_t taskId, const PlaybackFileTask &task);
    std::shared_ptr<const PlaybackFileTask> GetFileTask(int32_t taskId) const;
    int32_t RemoveFileTask(int32_t taskId);
    int32_t AddTimeTask(int32_t taskId, const PlaybackTimeTask &task);
    std::shared_ptr<const PlaybackTimeTask> GetTimeTask(int32_t taskId) const;
    int32_t RemoveTimeTask(int32_t taskId);

    // What a start of a by-file playback plays: the task as it was when the front posted the start,
    // kept under the start's tag until the module takes it up. The window's next playback replaces
    // the task of the same id at once, maybe before the module has read this start; the start still
    // opens what it was posted for. Take hands the task over and forgets it; null when there is none.
    void AddStartTask(uint32_t tag, const PlaybackFileTask &task);
    std::shared_ptr<const PlaybackFileTask> TakeStartTask(uint32_t tag);

    // State for tests.
    size_t PageCount() const;
    size_t FileTaskCount() const;
    size_t TimeTaskCount() const;
    void ClearForTests();

private:
    // The tasks of one kind by id, under a lock of their own.
    template <class Task>
    class TaskTable {
    public:
        void Add(int32_t taskId, const Task &task) {
            auto stored = std::make_shared<const Task>(task);
            tavro::MutexLock lock(&m_mutex);
            m_tasks[taskId] = std::move(stored);
        }
        std::shared_ptr<const Task> Get(int32_t taskId) const {
            tavro::MutexLock lock(&m_mutex);
            auto it = m_tasks.find(taskId);
            return it == m_tasks.end() ? nullptr : it->second;
        }
        bool Remove(int32_t taskId) {
            tavro::MutexLock lock(&m_mutex);
            return m_tasks.erase(taskId) > 0;
        }
        std::shared_ptr<const Task> Take(int32_t taskId) {
            tavro::MutexLock lock(&m_mutex);
            auto it = m_tasks.find(taskId);
            if (it == m_tasks.end()) return nullptr;
            std::shared_ptr<const Task> task = std::move(it->second);
            m_tasks.erase(it);
            return task;
        }
        size_t Count() const {
            tavro::MutexLock lock(&m_mutex);
            return m_tasks.size();
        }
        void Clear() {
            tavro::MutexLock lock(&m_mutex);
            m_tasks.clear();
        }

    private:
        mutable tavro::Mutex m_mutex;
        std::map<int32_t, std::shared_ptr<const Task>> m_tasks GUARDED_BY(m_mutex);
    };

    CPlaybackStore() = default;

    mutable tavro::Mutex m_pageMutex;
    std::map<int32_t, SearchResultPage> m_pages GUARDED_BY(m_pageMutex);
    TaskTable<PlaybackFileTask> m_fileTasks;
    TaskTable<PlaybackTimeTask> m_timeTasks;
    TaskTable<PlaybackFileTask> m_startTasks;  // by start tag
};
