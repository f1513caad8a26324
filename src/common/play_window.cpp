/*
 * Keeps the play window records and hands out plain pointers to them. The registry fills its live,
 * playback and extra stores at construction; binding a native handle adds a record for a number
 * that has none, while lookups leave the stores as they are. Its public methods take the recursive
 * mutex themselves, so a caller that already holds Lock() can still call them.
 */
#include "common/play_window.h"

#include "common/mutex.h"

CPlayWindow::CPlayWindow(int32_t wndNo) : m_wndNo(wndNo) { Reset(); }

// The fields are stored one by one, so another thread may meet a half-reset window, for instance
// one already free that still carries its old device id.
void CPlayWindow::Reset() {
    SetPlayState(PlayWndState_Stopped);
    SetWndType(PlayWndType_Free);
    SetBound(false);
    SetNeedReopen(false);
    SetDeviceId(0);
    SetChannel(0);
    SetSpeed(kNormalPlaySpeed);
    SetFileWordA(0);
    SetFileWordB(0);
    SetPlaybackId(0);
    SetSpanStart(0);
    SetSpanEnd(0);
    SetFileStart(0);
    SetByTime(false);
    SetRecording(false);
    SetSoundOn(false);
}

CPlayWindowRegistry::CPlayWindowRegistry() {
    for (int32_t no = 0; no < kLiveWindowCount; ++no) m_live.emplace(no, std::make_unique<CPlayWindow>(no));
    for (int32_t i = 0; i < kExtraWindowCount; ++i) m_extra[i] = std::make_unique<CPlayWindow>(i);
    // The keys start at 0 here, so number 256 has no playback record until BindPlaybackWindow adds
    // one.
    for (int32_t no = 0; no < kPlaybackPrefillCount; ++no) m_playback.emplace(no, std::make_unique<CPlayWindow>(no));
    m_liveCursor = m_live.end();
}

CPlayWindowRegistry::~CPlayWindowRegistry() = default;

CPlayWindow *CPlayWindowRegistry::Bind(WindowMap &map, HWND_T hwnd, int32_t wndNo) {
    if (wndNo < 0) return nullptr;
    // An unknown number gets an empty slot, filled on the next line. A record that exists keeps
    // its state and changes only its handle.
    std::unique_ptr<CPlayWindow> &slot = map[wndNo];
    if (!slot) slot = std::make_unique<CPlayWindow>(wndNo);
    slot->SetWndHandle(hwnd);
    return slot.get();
}

CPlayWindow *CPlayWindowRegistry::Find(const WindowMap &map, int32_t wndNo) {
    auto it = map.find(wndNo);
    return it == map.end() ? nullptr : it->second.get();
}

CPlayWindow *CPlayWindowRegistry::BindLiveWindow(HWND_T hwnd, int32_t wndNo) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    return Bind(m_live, hwnd, wndNo);
}

CPlayWindow *CPlayWindowRegistry::BindPlaybackWindow(HWND_T hwnd, int32_t wndNo) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    return Bind(m_playback, hwnd, wndNo);
}

CPlayWindow *CPlayWindowRegistry::GetLiveWindow(int32_t wndNo) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    return Find(m_live, wndNo);
}

CPlayWindow *CPlayWindowRegistry::GetPlaybackWindow(int32_t wndNo) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    return Find(m_playback, wndNo);
}

CPlayWindow *CPlayWindowRegistry::GetExtraWindow(int32_t index) {
    if (index < 0 || index >= kExtraWindowCount) return nullptr;
    tavro::RecursiveMutexLock lock(&m_mutex);
    return m_extra[index].get();
}

CPlayWindow *CPlayWindowRegistry::FirstLiveWindow() {
    tavro::RecursiveMutexLock lock(&m_mutex);
    m_liveCursor = m_live.begin();
    return m_liveCursor == m_live.end() ? nullptr : m_liveCursor->second.get();
}

CPlayWindow *CPlayWindowRegistry::NextLiveWindow() {
    tavro::RecursiveMutexLock lock(&m_mutex);
    // The end iterator must not be advanced: a Next after the end, or before any First, gives null
    // and leaves the cursor there.
    if (m_liveCursor == m_live.end()) return nullptr;
    ++m_liveCursor;
    return m_liveCursor == m_live.end() ? nullptr : m_liveCursor->second.get();
}

CPlayWindow *CPlayWindowRegistry::FindLiveWindow(int32_t deviceId, int32_t channel) {
    tavro::RecursiveMutexLock lock(&m_mutex);
    for (const auto &entry : m_live) {
        CPlayWindow *wnd = entry.second.get();
        // The type is tested too because a reset window holds device 0 and channel 0 and would
        // otherwise match a search for that pair.
        if (wnd->GetWndType() == PlayWndType_Live && wnd->GetDeviceId() == deviceId && wnd->GetChannel() == channel)
            return wnd;
    }
    return nullptr;
}
