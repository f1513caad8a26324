// CLogicMdl: the module bus. It owns the modules, starts and stops their threads and routes every
// message: host messages by code range, module messages by destination, host-side messages to the
// dispatcher through the app callback.
#pragma once

#include <QString>

#include "common/mutex.h"
#include "common/process_base.h"

class CMonitorMdl;
class CLoginDeviceMdl;
class CPlayBackMdl;
class CRecordMdl;

typedef int32_t (*AppMsgCallback)(ModuleMsg *msg, void *user);

class CLogicMdl : public CProcessBase {
public:
    // Builds the modules, starts their threads and then its own.
    CLogicMdl();

    // Test seam: a bus over the given modules (any may be null), which it owns, starts and stops
    // like its own. The typed direct calls have no module behind them on such a bus.
    struct Probes {
        CProcessBase *monitor = nullptr;
        CProcessBase *logDev = nullptr;
        CProcessBase *cfg = nullptr;
        CProcessBase *devCtrl = nullptr;
        CProcessBase *playback = nullptr;
    };
    explicit CLogicMdl(const Probes &probes);

    ~CLogicMdl() override;

    // The destination module of a message posted by the host side, by its code.
    static int32_t DestinationForCode(int32_t code);

    // Entry from the host side: queues the message on the bus, addressed by code range.
    int32_t PostRequest(const LogicMessage &msg);
    void SetAppCallback(AppMsgCallback callback, void *user);

    // Direct calls into the modules, run on the caller's thread.
    void AddToLoginQueue(int32_t deviceId);
    void AddToRetryQueue(int32_t deviceId);
    void Relogin(int32_t deviceId);
    bool IsRecording(int32_t deviceId, int32_t channel);
    void SetAutoModifyIP(bool enable);
    void StartLinkCheckThread();
    void StartStorageThread();

    // Tells every module that the stop has begun (CProcessBase::EndOutsideNews); the first step of
    // the stop, and of this bus's destruction.
    void EndOutsideNews() override;

    int32_t HandleMessage(ModuleMsg *msg) override;
    int32_t HandleRequest(ModuleMsg *msg) override;
    int32_t HandleNotify(ModuleMsg *msg) override;
    int32_t HandleResponse(ModuleMsg *reply, ModuleMsg *request) override;

    // The bus's own modules; null on a bus over a test's modules.
    CMonitorMdl *MonitorMdl() const;
    CLoginDeviceMdl *LoginDeviceMdl() const;
    CPlayBackMdl *PlayBackMdl() const;

private:
    void StartAll();
    void StopAllThread();
    CProcessBase *RouteFor(int32_t dst) const;
    void HandleOwnMessage(ModuleMsg *msg);

    // The modules, by module id: the routing targets, and behind the typed calls the bus's own
    // modules of those types, which it built itself (m_ownModules); a test's modules are any
    // CProcessBase. The record module has no thread and is not routed to.
    const bool m_ownModules;
    CProcessBase *m_routeMonitor = nullptr;
    CProcessBase *m_routeLogDev = nullptr;
    CProcessBase *m_routeCfg = nullptr;
    CProcessBase *m_routeDevCtrl = nullptr;
    CProcessBase *m_routePlayback = nullptr;
    CRecordMdl *m_recordMdl = nullptr;

    tavro::Mutex m_callbackMutex;
    AppMsgCallback m_appCallback GUARDED_BY(m_callbackMutex) = nullptr;
    void *m_appCallbackUser GUARDED_BY(m_callbackMutex) = nullptr;
};
