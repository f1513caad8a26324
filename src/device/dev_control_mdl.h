// CDevControlMdl: bus module 2. Device control and voice talk: one CDevControlSession per device
// runs the talk with the device and the reboot, clock and log-clearing commands.
//
// One talk runs at a time in the module, since the microphone capture and the talk port exist once
// per process: a start for the device that already talks stops that talk and starts again; a start
// for another device while a talk runs fails (-3) and changes nothing. What a stopped or failed
// talk still holds (a release that failed) is released again by the next start for any device.
//
// Requests: 352 start talk (parameter 0 the talk mode), 353 stop talk (also as a notification),
// 355 reboot, 356 set the device clock, 358 clear the device log; notification 354 stops the talk
// of a device that went offline, and 359 (from the login module, parameter 7 the login handle) the
// talk of a login that ended. Parameter 6 is always the device id. The talk results reach the host
// as events (1, 5) and (1, 6) from the module thread; the commands' results go to the host side as
// notifications 26, 27 and 36.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "common/process_base.h"

class CDevControlSession;

class CDevControlMdl : public CProcessBase {
public:
    explicit CDevControlMdl(CProcessBase *owner);
    // Deletes every session, which stops a running talk.
    ~CDevControlMdl() override;

    // Any other request gives -1.
    int32_t HandleRequest(ModuleMsg *msg) override;
    // Any other notification gives 0.
    int32_t HandleNotify(ModuleMsg *msg) override;
    // Replies addressed to this module are ignored.
    int32_t HandleResponse(ModuleMsg *reply, ModuleMsg *request) override;

    // The session of that name, or with an empty name the session of the device; created (under the
    // name, or the device id as text) when there is none.
    CDevControlSession *GetSession(const std::string &name, int32_t deviceId);
    CDevControlSession *FindSession(const std::string &name);
    CDevControlSession *FindSessionByDevice(int32_t deviceId);
    void AddSession(std::unique_ptr<CDevControlSession> session);
    void ClearSessions();
    size_t SessionCount();

    // Notifications 26, 27 and 36 to the host side, with the device id and the result.
    void NotifyRebootDevice(int32_t deviceId, int32_t result);
    void NotifySyncDeviceTime(int32_t deviceId, int32_t result);
    void NotifyClearDevLog(int32_t deviceId, int32_t result);

private:
    int32_t HandleStartTalk(ModuleMsg *msg);
    int32_t HandleStopTalk(ModuleMsg *msg);
    int32_t HandleDeviceOffline(ModuleMsg *msg);
    int32_t HandleLoginEnded(ModuleMsg *msg);
    int32_t HandleRebootDevice(ModuleMsg *msg);
    int32_t HandleSyncDeviceTime(ModuleMsg *msg);
    int32_t HandleClearDevLog(ModuleMsg *msg);

    // The session of another device whose talk runs, or null.
    CDevControlSession *OtherTalkingSession(int32_t deviceId);
    // Stops again what stopped or failed talks of other devices still hold.
    void ReleaseStoppedTalks(int32_t deviceId);
    void Notify(int32_t code, int32_t deviceId, int32_t result);
    // A reply of 0 sent by the handler itself (0 returned), or `result` left to the loop.
    int32_t Finish(const ModuleMsg &msg, int32_t result);

    // Held while a walk asks the sessions for their talks, which take a session's guard inside it.
    tavro::Mutex m_sessionMutex;
    std::map<std::string, std::unique_ptr<CDevControlSession>> m_sessions GUARDED_BY(m_sessionMutex);
};
