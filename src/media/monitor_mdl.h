// CMonitorMdl: bus module 1, the live-video side of the library. It keeps one live session per
// device channel and window class, opens and closes live video, takes snapshots and forwards sound,
// colour, volume, zoom and fluency settings to the sessions.
//
// Host events that the sessions produce while the session-map mutex is held are queued and raised
// right after the mutex is released, on the same thread and in the same order, so that a host
// callback may call back into the module (IsRecording) without deadlocking it.
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/process_base.h"
#include "media/real_session.h"

class CMonitorMdl : public CProcessBase {
public:
    explicit CMonitorMdl(CLogicMdl *owner);
    ~CMonitorMdl() override;

    int32_t HandleRequest(ModuleMsg *msg) override;
    int32_t HandleNotify(ModuleMsg *msg) override;
    int32_t HandleResponse(ModuleMsg *reply, ModuleMsg *request) override;

    // Recording state 1 (plan recording) of a device channel's ordinary-window session.
    bool IsRecording(int32_t deviceId, int32_t channel);

    // 2 for windows 384-447, 1 for windows 320-383, 0 for every other number.
    static int32_t SessionKeyClass(int32_t window);
    // "device:channel:class".
    static QString SessionKey(int32_t deviceId, int32_t channel, int32_t keyClass);

    // The online state of a device; the login module's unless replaced. An empty function
    // restores the default.
    using DeviceStateSource = std::function<int32_t(int32_t deviceId)>;
    void SetDeviceStateSourceForTests(DeviceStateSource source);

    // State for tests: the session of a key, read under the mutex.
    struct SessionView {
        bool exists = false;
        int32_t window = -1;
        int32_t currentWindow = -1;
        int32_t streamHandle = 0;
    };
    SessionView ViewSession(int32_t deviceId, int32_t channel, int32_t keyClass);
    size_t SessionCount();

private:
    // Holds the session-map mutex; on release raises the host events queued meanwhile.
    class MapLock {
    public:
        explicit MapLock(CMonitorMdl *mdl);
        ~MapLock();
        MapLock(const MapLock &) = delete;
        MapLock &operator=(const MapLock &) = delete;

    private:
        CMonitorMdl *m_mdl;
        std::unique_lock<std::mutex> m_lock;
    };

    using SessionMap = std::map<QString, std::unique_ptr<CRealSession>>;

    int32_t HandleOpenVideo(ModuleMsg *msg);
    int32_t HandleCloseVideoByWndNo(ModuleMsg *msg);
    int32_t HandleCloseVideoByCamera(ModuleMsg *msg);
    int32_t HandleCloseVideoByDevID(ModuleMsg *msg);
    int32_t HandleCloseDeviceVideo(ModuleMsg *msg);
    int32_t HandleCapture(ModuleMsg *msg, bool afterLogin);
    int32_t HandleSound(ModuleMsg *msg, bool open);
    int32_t HandleSetColor(ModuleMsg *msg);
    int32_t HandleVolume(ModuleMsg *msg, bool set);
    int32_t HandleDisplayRegion(ModuleMsg *msg);
    int32_t HandleRenderStatus(ModuleMsg *msg);
    int32_t HandleFluency(ModuleMsg *msg);
    int32_t HandleProbeOpenGL(ModuleMsg *msg);
    void OnLoginReply(const ModuleMsg &reply, const ModuleMsg &parked);

    int32_t DeviceState(int32_t deviceId);
    // Asks the login module to log the device in and parks the message until it answers.
    void ForwardToLogin(const ModuleMsg &msg);
    void Reply(const ModuleMsg &request, int32_t result);
    void PostToApp(LogicMessage &m);
    // Stops every recording of the session and reports each closed file (notification 10).
    void StopAndReport(CRealSession *session);
    // Records stopped, stream disconnected, channel closed, session deleted; the CloseVideo result.
    int32_t CloseAndErase(SessionMap::iterator it);
    // Under the mutex: the session of the key, or null.
    CRealSession *FindLocked(const QString &key);
    CRealSession *AddLocked(const QString &key, int32_t deviceId, int32_t channel, int32_t window);
    void DeleteAllSessions();

    SessionMap m_sessions;
    std::mutex m_mapMutex;
    HostEventQueue m_deferred;  // guarded by m_mapMutex

    std::mutex m_stateSourceMutex;
    DeviceStateSource m_stateSource;
};
