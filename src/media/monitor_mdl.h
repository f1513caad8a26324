// CMonitorMdl: bus module 1, the live-video side of the library. It keeps one live session per
// device channel and window class, opens and closes live video, takes snapshots and forwards sound,
// colour, volume, zoom and fluency settings to the sessions.
//
// Host events that the sessions produce while the session-map mutex is held are raised right after
// the mutex is released, on the same thread and in the same order (the lock's DeferredRaises
// scope), so that a host callback may call back into the module (IsRecording) without deadlocking it.
#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/my_thread.h"
#include "common/process_base.h"
#include "data/record_setting_store.h"
#include "media/real_session.h"

class CMonitorMdl : public CProcessBase {
public:
    explicit CMonitorMdl(CProcessBase *owner);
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

    // Whether a weekly record-plan schedule lets a recording of `kind` (2 motion, 1 alarm, any
    // other value timed) run at `when`: 0 inside, 1 outside.
    static int32_t CheckSchedule(const RecordPlanTime &schedule, const QDateTime &when, int32_t kind);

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
    // Notification 10 for one closed file; `rotated` is its parameter 1 (1: the rotation closed it
    // and the recording goes on, 0: the recording ended).
    void ReportClosed(const CRealSession &session, const ClosedRecordFile &file, int32_t rotated);
    // ReportClosed for every file the session's stops closed since the last report.
    void ReportClosedFiles(CRealSession &session, int32_t rotated);

    // ---- record control (monitor_record.cpp) -------------------------------------------------------
    int32_t HandleStartManualRecord(ModuleMsg *msg);
    int32_t HandleStopManualRecord(ModuleMsg *msg);
    int32_t HandleStartPlanRecord(ModuleMsg *msg);
    int32_t HandleStopPlanRecord(ModuleMsg *msg);
    int32_t HandleStartTriggerRecord(ModuleMsg *msg);
    int32_t HandleTriggerEnded(ModuleMsg *msg);
    // Starts on a session just opened the motion and alarm recordings that triggers asked for
    // before its stream was open; true when one started.
    bool StartEarlyTriggers(CRealSession *session) REQUIRES(m_mapMutex);
    // Starts the session's motion and alarm recordings whose triggers wait, once a recording root is
    // in use, while the trigger stands or its alarm delay lasts and the schedule allows the kind; a
    // trigger that no longer wants its recording stops waiting. True when a trigger still waits or
    // one started (the rotation turn then tries again or keeps the recording).
    bool StartWaitingTriggers(CRealSession *session) REQUIRES(m_mapMutex);
    // Forgets the early triggers of the device's channels.
    void DropEarlyTriggers(int32_t deviceId) REQUIRES(m_mapMutex);
    // Ends every session's plan recording (and the record-plan client's motion and alarm
    // recordings) and reports the files; manual recordings go on.
    void StopAllRecords();
    // Whether a recording drive has more free space than the reserve.
    bool HasRecordingRoom();
    // One error-log line when a plan recording of the channel cannot start, until one starts again
    // (the plan thread retries every few seconds).
    void LogPlanStartFailure(int32_t deviceId, int32_t channel, const QString &folder);
    void ClearPlanStartFailure(int32_t deviceId, int32_t channel);
    void StartRotationThread();
    void StopRotationThread();
    static void TAVRO_CALL RotationThreadProc(void *user);
    // One rotation turn over every session (once a second on the rotation worker).
    void RotateRecords();
    // A host event raised once the session-map mutex is let go.
    void Defer(int32_t category, int32_t code, int32_t v1, int32_t v2, int32_t v3) REQUIRES(m_mapMutex);
    // Records stopped, stream disconnected, channel closed, session deleted; the CloseVideo result.
    int32_t CloseAndErase(SessionMap::iterator it) REQUIRES(m_mapMutex);
    // Under the mutex: the session of the key, or null.
    CRealSession *FindLocked(const QString &key) REQUIRES(m_mapMutex);
    CRealSession *AddLocked(const QString &key, int32_t deviceId, int32_t channel, int32_t window) REQUIRES(m_mapMutex);
    void DeleteAllSessions();

    tavro::Mutex m_mapMutex;
    SessionMap m_sessions GUARDED_BY(m_mapMutex);
    // The record-plan client opens a planned channel a moment after its device's login, so a host
    // may pass on the device's motion or alarm before the channel has a session. Such triggers wait
    // here, by (device, channel), motion first and alarm second, until the channel opens.
    std::map<std::pair<int32_t, int32_t>, CRealSession::Triggers> m_earlyTriggers GUARDED_BY(m_mapMutex);

    tavro::Mutex m_stateSourceMutex;
    DeviceStateSource m_stateSource GUARDED_BY(m_stateSourceMutex);

    // The rotation worker: started by the first recording, stopped by the module's destruction.
    tavro::Mutex m_rotationMutex;  // the worker's start and stop
    std::unique_ptr<CMyThread> m_rotation GUARDED_BY(m_rotationMutex);
    tavro::Mutex m_rotationWaitMutex ACQUIRED_AFTER(m_rotationMutex);
    tavro::CondVar m_rotationWake;
    std::atomic<bool> m_rotationStop{false};

    tavro::Mutex m_planFailureMutex;
    // The device channel keys whose failed start is logged.
    std::set<QString> m_planStartFailures GUARDED_BY(m_planFailureMutex);
};
