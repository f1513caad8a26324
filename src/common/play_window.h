// CPlayWindow: what one play window shows and how, and the registry of all play windows that the
// hub keeps. The host owns the windows and binds each native window to a window number; the fronts,
// the exports, the tour and alarm-link threads and the live and playback sessions share the records
// by pointer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "common/mutex.h"
#include "common/window_ranges.h"
#include "platform/win_types.h"

// Play state of a window.
enum PlayWndState : int32_t {
    PlayWndState_Stopped = 0,
    PlayWndState_Playing = 1,
    PlayWndState_Paused = 2,
    PlayWndState_FrameStep = 4,
};

// What a window is used for.
enum PlayWndType : int32_t {
    PlayWndType_Free = 0,
    PlayWndType_Live = 1,
    PlayWndType_DevicePlayback = 2,
    PlayWndType_FilePlayback = 3,
};

// Playback speed of a window at normal pace; the playback front doubles and halves it.
constexpr int32_t kNormalPlaySpeed = 1024;

// One play window. Every field is a single word read and written whole by many threads without a
// lock; a reader sees each field as some writer left it, never a torn value, and no two fields are
// read or written together atomically.
class CPlayWindow {
public:
    explicit CPlayWindow(int32_t wndNo);
    CPlayWindow(const CPlayWindow &) = delete;
    CPlayWindow &operator=(const CPlayWindow &) = delete;

    // Returns the window to free. The handle, the number and the stream type are kept, so the
    // window can be used again without binding it anew.
    void Reset();

    int32_t GetWndNo() const { return m_wndNo; }

    HWND_T GetWndHandle() const { return m_hwnd.load(kOrder); }
    void SetWndHandle(HWND_T hwnd) { m_hwnd.store(hwnd, kOrder); }

    int32_t GetPlayState() const { return m_playState.load(kOrder); }
    void SetPlayState(int32_t state) { m_playState.store(state, kOrder); }

    int32_t GetWndType() const { return m_wndType.load(kOrder); }
    void SetWndType(int32_t type) { m_wndType.store(type, kOrder); }

    // Assigned to a device channel (by the live front or by the data centre's window binding).
    bool IsBound() const { return m_bound.load(kOrder) != 0; }
    void SetBound(bool bound) { m_bound.store(bound ? 1 : 0, kOrder); }

    int32_t GetStreamType() const { return m_streamType.load(kOrder); }
    void SetStreamType(int32_t type) { m_streamType.store(type, kOrder); }

    // The device went offline while the window showed it; video is to be opened again.
    bool NeedReopen() const { return m_reopen.load(kOrder) != 0; }
    void SetNeedReopen(bool reopen) { m_reopen.store(reopen ? 1 : 0, kOrder); }

    int32_t GetDeviceId() const { return m_deviceId.load(kOrder); }
    void SetDeviceId(int32_t id) { m_deviceId.store(id, kOrder); }

    // 0-based channel of the device.
    int32_t GetChannel() const { return m_channel.load(kOrder); }
    void SetChannel(int32_t channel) { m_channel.store(channel, kOrder); }

    // Playback speed, kNormalPlaySpeed = normal.
    int32_t GetSpeed() const { return m_speed.load(kOrder); }
    void SetSpeed(int32_t speed) { m_speed.store(speed, kOrder); }

    // Two words of the first record-file entry of a by-file playback, kept for the playback front.
    uint32_t GetFileWordA() const { return m_fileWordA.load(kOrder); }
    void SetFileWordA(uint32_t word) { m_fileWordA.store(word, kOrder); }
    uint32_t GetFileWordB() const { return m_fileWordB.load(kOrder); }
    void SetFileWordB(uint32_t word) { m_fileWordB.store(word, kOrder); }

    // Id of the window's playback or download task.
    int32_t GetPlaybackId() const { return m_playbackId.load(kOrder); }
    void SetPlaybackId(int32_t id) { m_playbackId.store(id, kOrder); }

    // Playback times in seconds, kept for the playback front.
    uint32_t GetSpanStart() const { return m_spanStart.load(kOrder); }
    void SetSpanStart(uint32_t seconds) { m_spanStart.store(seconds, kOrder); }
    uint32_t GetSpanEnd() const { return m_spanEnd.load(kOrder); }
    void SetSpanEnd(uint32_t seconds) { m_spanEnd.store(seconds, kOrder); }
    uint32_t GetFileStart() const { return m_fileStart.load(kOrder); }
    void SetFileStart(uint32_t seconds) { m_fileStart.store(seconds, kOrder); }

    // The playback was opened by time span rather than by file.
    bool IsByTime() const { return m_byTime.load(kOrder) != 0; }
    void SetByTime(bool byTime) { m_byTime.store(byTime ? 1 : 0, kOrder); }

    // A manual recording runs on the window.
    bool IsRecording() const { return m_recording.load(kOrder) != 0; }
    void SetRecording(bool recording) { m_recording.store(recording ? 1 : 0, kOrder); }

    bool IsSoundOn() const { return m_soundOn.load(kOrder) != 0; }
    void SetSoundOn(bool on) { m_soundOn.store(on ? 1 : 0, kOrder); }

private:
    // The fields are independent words; no field orders another, so relaxed access suffices.
    static constexpr std::memory_order kOrder = std::memory_order_relaxed;

    std::atomic<uintptr_t> m_hwnd{0};
    const int32_t m_wndNo;
    std::atomic<int32_t> m_playState{0};
    std::atomic<int32_t> m_wndType{0};
    std::atomic<int32_t> m_bound{0};
    std::atomic<int32_t> m_streamType{0};
    std::atomic<uint8_t> m_reopen{0};
    std::atomic<int32_t> m_deviceId{0};
    std::atomic<int32_t> m_channel{0};
    std::atomic<int32_t> m_speed{kNormalPlaySpeed};
    std::atomic<uint32_t> m_fileWordA{0};
    std::atomic<uint32_t> m_fileWordB{0};
    std::atomic<int32_t> m_playbackId{0};
    std::atomic<uint32_t> m_spanStart{0};
    std::atomic<uint32_t> m_spanEnd{0};
    std::atomic<uint32_t> m_fileStart{0};
    std::atomic<uint8_t> m_byTime{0};
    std::atomic<uint8_t> m_recording{0};
    std::atomic<uint8_t> m_soundOn{0};
};

// The window records of the hub: live windows by number, the host's playback windows by number and
// nine extra records. Window numbers run 0-255 for live windows, 256-319 for playback windows and
// 320-447 for live windows on a device's second and third login (window_ranges.h); the registry
// accepts any non-negative number. Records are created by the registry and deleted only with it, so a record
// pointer stays valid while the hub exists. One recursive mutex guards the maps, the extra records
// and the live cursor; record fields are not guarded (see CPlayWindow).
class CPlayWindowRegistry {
public:
    static constexpr int32_t kLiveWindowCount = tavro::kLiveWindowCount;  // numbers 0-255, made at construction
    static constexpr int32_t kExtraWindowCount = 9;                       // indexes 0-8
    // Numbers 0-63, made at construction.
    static constexpr int32_t kPlaybackPrefillCount = tavro::kPlaybackWindowCount;

    CPlayWindowRegistry();
    ~CPlayWindowRegistry();
    CPlayWindowRegistry(const CPlayWindowRegistry &) = delete;
    CPlayWindowRegistry &operator=(const CPlayWindowRegistry &) = delete;

    // Sets the handle of the record with that number, creating the record first when there is
    // none. Returns the record; a negative number is ignored and gives null.
    CPlayWindow *BindLiveWindow(HWND_T hwnd, int32_t wndNo);
    CPlayWindow *BindPlaybackWindow(HWND_T hwnd, int32_t wndNo);

    // Lookups never create a record: a number without one gives null.
    CPlayWindow *GetLiveWindow(int32_t wndNo);
    CPlayWindow *GetPlaybackWindow(int32_t wndNo);
    CPlayWindow *GetExtraWindow(int32_t index);

    // A walk over the live records in ascending number order: First returns the first record,
    // each Next the following one, null at the end. The cursor is shared, so a walker holds
    // Lock() from its First to its last Next.
    CPlayWindow *FirstLiveWindow();
    CPlayWindow *NextLiveWindow();

    // The first live record, in ascending number order, of type live that shows this device
    // channel; null when none. Does not move the walk's cursor.
    CPlayWindow *FindLiveWindow(int32_t deviceId, int32_t channel);

    // The registry lock, for a walk or any other sequence of registry steps that must not
    // interleave with another thread's.
    tavro::RecursiveMutexHold Lock() { return tavro::RecursiveMutexHold(&m_mutex); }

private:
    using WindowMap = std::map<int32_t, std::unique_ptr<CPlayWindow>>;

    CPlayWindow *Bind(WindowMap &map, HWND_T hwnd, int32_t wndNo) REQUIRES(m_mutex);
    CPlayWindow *Find(const WindowMap &map, int32_t wndNo) REQUIRES(m_mutex);

    tavro::RecursiveMutex m_mutex;
    WindowMap m_live GUARDED_BY(m_mutex);
    WindowMap m_playback GUARDED_BY(m_mutex);
    std::array<std::unique_ptr<CPlayWindow>, kExtraWindowCount> m_extra GUARDED_BY(m_mutex);
    // Stays valid across insertions into m_live; end() when no walk is under way.
    WindowMap::const_iterator m_liveCursor GUARDED_BY(m_mutex);
};
