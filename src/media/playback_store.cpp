/*
 * Keeps search pages in a map under one mutex and passes task calls on to three tables that lock
 * for themselves, so no method here holds two of these locks at once. Pages go in and out as
 * copies, while a task is copied once on Add and then shared read-only. By-file tasks are held in
 * two tables: one is looked up by task id any number of times, the other gives up its entry at the
 * first take. The task's copy operations are what both kinds of Add rely on.
 */
#include "media/playback_store.h"

#include "common/host_link.h"
#include "common/window_ranges.h"

// Written out because the atomic index cannot be copied by default. A field added to the struct
// must be added here and in the assignment too, or copies silently keep its default.
PlaybackFileTask::PlaybackFileTask(const PlaybackFileTask &other)
    : taskId(other.taskId),
      deviceId(other.deviceId),
      channel(other.channel),
      windowNo(other.windowNo),
      windowHandle(other.windowHandle),
      seekTime(other.seekTime),
      currentIndex(other.CurrentIndex()),
      provider(other.provider),
      files(other.files),
      progress(other.progress),
      user(other.user) {}

PlaybackFileTask &PlaybackFileTask::operator=(const PlaybackFileTask &other) {
    if (this == &other) return *this;
    taskId = other.taskId;
    deviceId = other.deviceId;
    channel = other.channel;
    windowNo = other.windowNo;
    windowHandle = other.windowHandle;
    seekTime = other.seekTime;
    currentIndex.store(other.CurrentIndex(), std::memory_order_release);
    provider = other.provider;
    files = other.files;
    progress = other.progress;
    user = other.user;
    return *this;
}

bool PlaybackFileTask::CurrentFile(LocalRecordInfo *out) const {
    const int32_t index = CurrentIndex();
    // The sign is tested before the cast, since a negative index would turn into a huge size_t. An
    // empty list fails for every index.
    if (out == nullptr || index < 0 || static_cast<size_t>(index) >= files.size()) return false;
    *out = files[static_cast<size_t>(index)];
    return true;
}

CPlaybackStore *CPlaybackStore::Instance() {
    // Never deleted, so threads still running at process exit can go on using it.
    static CPlaybackStore *store = new CPlaybackStore();
    return store;
}

bool CPlaybackStore::IsPlaybackWindowId(int32_t id) { return tavro::IsPlaybackWindow(id); }

// Draws numbers until one is positive and outside the window range: after 255 the own counter
// yields 256 to 319, all passed over, and 320 is returned.
int32_t CPlaybackStore::NewTaskId() {
    static std::atomic<int32_t> ownCounter{0};
    for (;;) {
        IHostLink *hub = tavro::HostLink().Existing();
        const int32_t id = hub != nullptr ? hub->NextRequestSeq() : ownCounter.fetch_add(1) + 1;
        if (id > 0 && !IsPlaybackWindowId(id)) return id;
    }
}

int32_t CPlaybackStore::GetSearchCond(int32_t, RecordSearchCond *) const { return -1; }

int32_t CPlaybackStore::AddSearchResult(int32_t page, const SearchResultPage &result) {
    tavro::MutexLock lock(&m_pageMutex);
    m_pages[page] = result;
    return 0;
}

int32_t CPlaybackStore::AddSearchResultAtFreePage(const SearchResultPage &result) {
    tavro::MutexLock lock(&m_pageMutex);
    // Finds the lowest gap: with pages 0, 1 and 3 stored it gives 2. The lock stays held until the
    // page is stored, so two callers cannot get the same number.
    int32_t page = 0;
    while (m_pages.count(page) != 0) ++page;
    m_pages[page] = result;
    return page;
}

int32_t CPlaybackStore::GetSearchResult(int32_t page, SearchResultPage *out) const {
    tavro::MutexLock lock(&m_pageMutex);
    auto it = m_pages.find(page);
    if (it == m_pages.end()) return -1;
    // A null out makes this a plain test for existence.
    if (out != nullptr) *out = it->second;
    return 0;
}

int32_t CPlaybackStore::RemoveSearchResult(int32_t page) {
    tavro::MutexLock lock(&m_pageMutex);
    return m_pages.erase(page) > 0 ? 0 : -1;
}

int32_t CPlaybackStore::AddFileTask(int32_t taskId, const PlaybackFileTask &task) {
    m_fileTasks.Add(taskId, task);
    return 0;
}

std::shared_ptr<const PlaybackFileTask> CPlaybackStore::GetFileTask(int32_t taskId) const {
    return m_fileTasks.Get(taskId);
}

int32_t CPlaybackStore::RemoveFileTask(int32_t taskId) { return m_fileTasks.Remove(taskId) ? 0 : -1; }

int32_t CPlaybackStore::AddTimeTask(int32_t taskId, const PlaybackTimeTask &task) {
    m_timeTasks.Add(taskId, task);
    return 0;
}

std::shared_ptr<const PlaybackTimeTask> CPlaybackStore::GetTimeTask(int32_t taskId) const {
    return m_timeTasks.Get(taskId);
}

int32_t CPlaybackStore::RemoveTimeTask(int32_t taskId) { return m_timeTasks.Remove(taskId) ? 0 : -1; }

void CPlaybackStore::AddStartTask(uint32_t tag, const PlaybackFileTask &task) {
    // Tags above 2147483647 become negative keys but stay distinct; TakeStartTask must cast the
    // same way to find them.
    m_startTasks.Add(static_cast<int32_t>(tag), task);
}

std::shared_ptr<const PlaybackFileTask> CPlaybackStore::TakeStartTask(uint32_t tag) {
    return m_startTasks.Take(static_cast<int32_t>(tag));
}

size_t CPlaybackStore::PageCount() const {
    tavro::MutexLock lock(&m_pageMutex);
    return m_pages.size();
}

size_t CPlaybackStore::FileTaskCount() const { return m_fileTasks.Count(); }

size_t CPlaybackStore::TimeTaskCount() const { return m_timeTasks.Count(); }

void CPlaybackStore::ClearForTests() {
    {
        // The block releases the page lock before the task tables take theirs.
        tavro::MutexLock lock(&m_pageMutex);
        m_pages.clear();
    }
    m_fileTasks.Clear();
    m_timeTasks.Clear();
    m_startTasks.Clear();
}
