// CAppCenter: the process-wide hub of the host side. It holds the host's event callback, the
// messages that come back from the modules for the dispatcher, the copies of the host side's
// pending requests, the play-window registry and the module bus. The layers below reach it as
// IHostLink.
#pragma once

#include <atomic>
#include <map>

#include "TavroClient.h"
#include "common/host_link.h"
#include "common/logic_message.h"
#include "common/mutex.h"
#include "common/play_window.h"

class CLogicMdl;

class CAppCenter final : public IHostLink {
public:
    CAppCenter();
    ~CAppCenter() override;

    // The hub, created on first use while the library runs; null during and after shutdown.
    static CAppCenter *Instance();
    static CAppCenter *Existing();
    static void UnInstance();

    // Messages from the modules for the dispatcher, taken lowest id first.
    int32_t PostMsg(const LogicMessage &msg) override;
    int32_t TakeFirstMsg(LogicMessage *out);
    // Waits until a message is waiting or `stop` is set (returns at once when either holds).
    // Whoever sets `stop` calls WakeDispatcher afterwards.
    void WaitForMsg(const std::atomic<bool> &stop);
    void WakeDispatcher();

    // Host-side pending requests.
    void AddPendingRequest(LogicMessage &msg);
    // Moves the pending request into `out` (may be null); false when none is pending.
    bool TakePendingRequest(int32_t seq, LogicMessage *out);
    // Copies the pending request into `out` and leaves it pending; false when none is pending.
    bool PeekPendingRequest(int32_t seq, LogicMessage *out);
    // 1, 2, 3, ... skipping the playback window numbers 256-319.
    int32_t NextRequestSeq() override;
    // Requests not answered yet, a request whose reply is being handled included.
    size_t PendingCount();

    // Alarm-link records: nothing creates them, so every take fails.
    int32_t TakeLinkRecord(int32_t id, void *out);

    // The module bus, created on first use (which builds and starts every module).
    CLogicMdl *GetLogicMdl();
    // The bus if it exists, never creating it.
    CLogicMdl *ExistingLogicMdl() const { return m_logicMdl.load(std::memory_order_acquire); }
    void DeleteLogicMdl();
    // Test seam: use this bus instead of building the modules (before the first GetLogicMdl).
    bool InstallLogicMdlForTests(CLogicMdl *bus);

    // The host callback and its user value, kept and read together.
    void SetHostCallback(AppEventCallback callback, void *user);
    void ClearHostCallback();
    // Calls the host callback on this thread; with no callback set the event is skipped. Never
    // called under a library lock (the host may call back into the library).
    int32_t NotifyHost(int32_t category, int32_t code, int32_t v1 = 0, int32_t v2 = 0, int32_t v3 = 0, intptr_t v4 = 0,
                       intptr_t v5 = 0, int32_t v6 = 0) override;
    bool OnDispatcherThread() const override;

    // Play-window registry (see CPlayWindowRegistry). The records live until the hub is deleted.
    CPlayWindow *BindLiveWindow(HWND_T hwnd, int32_t wndNo) { return m_windows.BindLiveWindow(hwnd, wndNo); }
    CPlayWindow *BindPlaybackWindow(HWND_T hwnd, int32_t wndNo) { return m_windows.BindPlaybackWindow(hwnd, wndNo); }
    CPlayWindow *GetLiveWindow(int32_t wndNo) override { return m_windows.GetLiveWindow(wndNo); }
    CPlayWindow *GetPlaybackWindow(int32_t wndNo) { return m_windows.GetPlaybackWindow(wndNo); }
    CPlayWindow *GetExtraWindow(int32_t index) { return m_windows.GetExtraWindow(index); }
    CPlayWindow *FirstLiveWindow() { return m_windows.FirstLiveWindow(); }
    CPlayWindow *NextLiveWindow() { return m_windows.NextLiveWindow(); }
    CPlayWindow *FindLiveWindow(int32_t deviceId, int32_t channel) {
        return m_windows.FindLiveWindow(deviceId, channel);
    }
    // Held by a walker from FirstLiveWindow to its last NextLiveWindow.
    tavro::RecursiveMutexHold LockWindows() override { return m_windows.Lock(); }

    int32_t ViewMode() const { return m_viewMode.load(); }
    void SetViewMode(int32_t mode) { m_viewMode.store(mode); }

private:
    tavro::Mutex m_appMessageMutex;
    std::map<int32_t, LogicMessage> m_appMessages GUARDED_BY(m_appMessageMutex);
    tavro::CondVar m_appMessageWake;
    std::atomic<int32_t> m_appMessageCounter{0};

    tavro::Mutex m_pendingMutex;
    std::map<int32_t, LogicMessage> m_pending GUARDED_BY(m_pendingMutex);
    std::atomic<int32_t> m_requestSeqCounter{0};

    std::atomic<CLogicMdl *> m_logicMdl{nullptr};
    tavro::Mutex m_logicMdlMutex;
    bool m_logicMdlDeleted GUARDED_BY(m_logicMdlMutex) = false;

    CPlayWindowRegistry m_windows;

    std::atomic<int32_t> m_viewMode{0};

    tavro::Mutex m_callbackMutex;
    AppEventCallback m_hostCallback GUARDED_BY(m_callbackMutex) = nullptr;
    void *m_hostUser GUARDED_BY(m_callbackMutex) = nullptr;
};

// Raises a host event on this thread through the hub, when there is one.
inline void RaiseHostEvent(int32_t category, int32_t code, int32_t v1 = 0, int32_t v2 = 0, int32_t v3 = 0,
                           intptr_t v4 = 0, intptr_t v5 = 0, int32_t v6 = 0) {
    if (CAppCenter *hub = CAppCenter::Existing()) hub->NotifyHost(category, code, v1, v2, v3, v4, v5, v6);
}
