#include "media/playback_store.h"

#include "client/app_center.h"

PlaybackFileTask::PlaybackFileTask(const PlaybackFileTask &other)
    : TaskID(other.TaskID),
      DeviceID(other.DeviceID),
      Channel(other.Channel),
      WndNo(other.WndNo),
      Hwnd(other.Hwnd),
      SeekTime(other.SeekTime),
      CurrentIndex(other.CurrentIndex.load()),
      Provider(other.Provider),
      Files(other.Files),
      ProgressProc(other.ProgressProc),
      User(other.User) {}

PlaybackFileTask &PlaybackFileTask::operator=(const PlaybackFileTask &other) {
    if (this == &other) return *this;
    TaskID = other.TaskID;
    DeviceID = other.DeviceID;
    Channel = other.Channel;
    WndNo = other.WndNo;
    Hwnd = other.Hwnd;
    SeekTime = other.SeekTime;
    CurrentIndex.store(other.CurrentIndex.load());
    Provider = other.Provider;
    Files = other.Files;
    ProgressProc = other.ProgressProc;
    User = other.User;
    return *this;
}

bool PlaybackFileTask::CurrentFile(LocalRecordInfo *out) const {
    const int32_t index = CurrentIndex.load();
    if (index < 0 || static_cast<size_t>(index) >= Files.size()) return false;
    if (out != nullptr) *out = Files[static_cast<size_t>(index)];
    return true;
}

CPlaybackStore *CPlaybackStore::Instance() {
    static CPlaybackStore store;
    return &store;
}

int32_t CPlaybackStore::NextTaskId() {
    CAppCenter *hub = CAppCenter::Instance();
    return hub != nullptr ? hub->NextRequestSeq() : TAVRO_FAILED;
}

int32_t CPlaybackStore::GetSearchCond(int32_t, RecordSearchCond *) const { return TAVRO_FAILED; }

// ---- Result pages ----------------------------------------------------------------------------------------

int32_t CPlaybackStore::AddSearchResult(int32_t page, const SearchResultPage &result) {
    std::lock_guard<std::mutex> lock(m_pageMutex);
    m_pages[page] = result;
    return 0;
}

int32_t CPlaybackStore::StoreSearchResult(const SearchResultPage &result) {
    std::lock_guard<std::mutex> lock(m_pageMutex);
    int32_t page = 0;
    // The map is ordered: the first gap in 0, 1, 2, ... is the first free number.
    for (const auto &entry : m_pages) {
        if (entry.first < page) continue;
        if (entry.first != page) break;
        ++page;
    }
    m_pages[page] = result;
    return page;
}

int32_t CPlaybackStore::GetSearchResult(int32_t page, SearchResultPage *out) const {
    std::lock_guard<std::mutex> lock(m_pageMutex);
    auto it = m_pages.find(page);
    if (it == m_pages.end()) return TAVRO_FAILED;
    if (out != nullptr) *out = it->second;
    return 0;
}

int32_t CPlaybackStore::RemoveSearchResult(int32_t page) {
    std::lock_guard<std::mutex> lock(m_pageMutex);
    return m_pages.erase(page) != 0 ? 0 : TAVRO_FAILED;
}

size_t CPlaybackStore::SearchResultCount() const {
    std::lock_guard<std::mutex> lock(m_pageMutex);
    return m_pages.size();
}

// ---- Tasks ---------------------------------------------------------------------------------------------

int32_t CPlaybackStore::AddFileTask(int32_t taskId, const PlaybackFileTask &task) {
    auto stored = std::make_shared<PlaybackFileTask>(task);
    stored->TaskID = taskId;
    std::lock_guard<std::mutex> lock(m_fileTaskMutex);
    m_fileTasks[taskId] = std::move(stored);
    return 0;
}

std::shared_ptr<const PlaybackFileTask> CPlaybackStore::GetFileTask(int32_t taskId) const {
    std::lock_guard<std::mutex> lock(m_fileTaskMutex);
    auto it = m_fileTasks.find(taskId);
    return it == m_fileTasks.end() ? nullptr : it->second;
}

int32_t CPlaybackStore::RemoveFileTask(int32_t taskId) {
    std::shared_ptr<const PlaybackFileTask> removed;  // released after the lock
    std::lock_guard<std::mutex> lock(m_fileTaskMutex);
    auto it = m_fileTasks.find(taskId);
    if (it == m_fileTasks.end()) return TAVRO_FAILED;
    removed = std::move(it->second);
    m_fileTasks.erase(it);
    return 0;
}

size_t CPlaybackStore::FileTaskCount() const {
    std::lock_guard<std::mutex> lock(m_fileTaskMutex);
    return m_fileTasks.size();
}

int32_t CPlaybackStore::AddTimeTask(int32_t taskId, const PlaybackTimeTask &task) {
    auto stored = std::make_shared<PlaybackTimeTask>(task);
    stored->TaskID = taskId;
    std::lock_guard<std::mutex> lock(m_timeTaskMutex);
    m_timeTasks[taskId] = std::move(stored);
    return 0;
}

std::shared_ptr<const PlaybackTimeTask> CPlaybackStore::GetTimeTask(int32_t taskId) const {
    std::lock_guard<std::mutex> lock(m_timeTaskMutex);
    auto it = m_timeTasks.find(taskId);
    return it == m_timeTasks.end() ? nullptr : it->second;
}

int32_t CPlaybackStore::RemoveTimeTask(int32_t taskId) {
    std::lock_guard<std::mutex> lock(m_timeTaskMutex);
    return m_timeTasks.erase(taskId) != 0 ? 0 : TAVRO_FAILED;
}

size_t CPlaybackStore::TimeTaskCount() const {
    std::lock_guard<std::mutex> lock(m_timeTaskMutex);
    return m_timeTasks.size();
}
