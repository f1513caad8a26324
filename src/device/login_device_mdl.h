// CLoginDeviceMdl: bus module 7. The one place that logs devices in and out through their vendor
// sessions and keeps their online states. It answers the login requests of the other modules and of
// the host side, performs the synchronous logouts that the data centre waits for, and turns the
// sessions' disconnect, reconnect and alarm callbacks into notifications for the host side.
//
// Threads: the module thread (codes 203 to 210, and 202 passed on), the requested-login workers
// (code 202), the relogin worker and the link-check worker, the alarm worker, the SDK threads of the
// session callbacks, and other modules' threads through the bus's direct calls (queue operations).
//
// Logins under way. A login that waits for its device (a silent one waits out the SDK's connect
// time-out, a slow one as long as it takes) holds up nobody but whoever asked for it: requested
// logins run on workers of their own, and the library ends a login under way when its outcome no
// longer matters, by a logout of the device's own login, its removal, a change of user or the stop.
// An ended login changes nothing: its request is answered -2 at once, the handle it may still get
// is logged out, and its worker is left to finish the SDK's call while another takes the queue on.
// At the stop the SDKs of the logins under way are cleaned up, which ends their calls.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/process_base.h"
#include "device/socket_interface.h"
#include "device/vendor_sessions.h"

class CMyThread;
class CFreeIpSearch;
class CReachabilityQueue;
class QString;

class CLoginDeviceMdl : public CProcessBase {
public:
    // One queued device message (336 bytes).
    struct AlarmRecord {
        int32_t deviceId;
        int32_t loginHandle;  // as the session reported it
        uint8_t reserved[64];
        int32_t alarmKind;  // the session's alarm kind, 0 to 9
        uint8_t data[256];  // the payload's first bytes, zero-filled behind a shorter payload
        int32_t length;     // the payload length as reported
    };
    static constexpr int32_t kAlarmDataSize = static_cast<int32_t>(sizeof(AlarmRecord::data));

    // LoginDevice results besides the session's login results.
    static constexpr int32_t kLoginSucceeded = 100;
    static constexpr int32_t kAlreadyOnline = 1;
    static constexpr int32_t kNoSession = 0;
    // A login that the library ended (a logout of the device's own login, its removal, another
    // user's login, the stop): it changed nothing. Whoever ended it has answered its request (-2) and
    // decided about the device's queues.
    static constexpr int32_t kLoginEnded = -1000;

    // The alarm kind of a message that is not an alarm block; its payload holds no date and time.
    static constexpr int32_t kAlarmKindTypeTwoMessage = 9;

    explicit CLoginDeviceMdl(CProcessBase *owner);
    ~CLoginDeviceMdl() override;

    int32_t HandleRequest(ModuleMsg *msg) override;
    int32_t HandleNotify(ModuleMsg *msg) override;
    int32_t HandleResponse(ModuleMsg *reply, ModuleMsg *request) override;

    // ---- login and logout ------------------------------------------------------------------------

    // Logs the stored device in: 100 logged in, 1 already online (100 for the record-plan client),
    // 0 no session for its vendor, -1 no data centre, -2 not stored (or removed during the login),
    // kLoginEnded, else the session's negative login result. Raises (1, 3) unless it returned early. `changed`
    // is set when the device reported other channel counts than the store held. Two logins of one
    // device never overlap: the second waits for the first and then finds the device online.
    int32_t LoginDevice(int32_t deviceId, bool *changed);
    // Ends the logins of the device under way, and drops its requested logins not yet begun; each
    // request is answered -2.
    void EndLoginsOf(int32_t deviceId);
    // Logs a device out. Handle 0: its own login (state 0); -1: a logout on request (state 4); any
    // other: that handle, after its link was lost (state 3, queued for a new login). 1 done, 0 the
    // device was not logged in, -1 no data centre, record or session, or the SDK logout failed (the
    // record and state are changed all the same).
    int32_t LogoutDevice(int32_t deviceId, int32_t handle);

    int32_t HandleLoginDevice(ModuleMsg *msg);   // request 202, passed on to a requested-login worker
    int32_t HandleRemoveDevice(ModuleMsg *msg);  // request 203
    int32_t HandleLogoutSync(ModuleMsg *msg);    // notification 204
    int32_t HandleLogoutHandle(ModuleMsg *msg);  // notification 205
    int32_t HandleFindFreeIP(ModuleMsg *msg);    // notification 209
    int32_t HandleModifyIP(ModuleMsg *msg);      // notification 210

    // ---- session news, on SDK threads ------------------------------------------------------------

    // Each names the device by the login the session reported: its handle of that vendor's SDK. A
    // device of another vendor that holds the same number is not it.
    //
    // A lost link: state 3 and notification 1 (device, handle); notification 35 (vendor, handle) for
    // a login that no device holds.
    void OnDisconnect(const tavro::SdkLogin &login);
    // A restored link: notification 37 (device, value); nothing for an unknown login.
    void OnReconnect(const tavro::SdkLogin &login, int32_t event, int32_t value);
    // Queues a device message for the alarm worker; messages of unknown logins are dropped.
    void PushAlarm(const tavro::SdkLogin &login, int32_t alarmKind, const uint8_t *data, int32_t length);
    // One turn of the alarm worker: posts the oldest queued message; false when none was queued.
    bool ProcessAlarm();
    // Notification 2 for one message.
    void PostAlarm(const AlarmRecord &record);
    // The alarm time of a message: its local date and time when the payload holds a valid one,
    // else the current time.
    static int64_t AlarmTime(const AlarmRecord &record);

    // What the module registers with a vendor's session as the callbacks' user value: the module
    // and the vendor type whose session reports through it, which the callbacks add to each handle.
    struct SessionListener {
        CLoginDeviceMdl *module = nullptr;
        int32_t vendorType = -1;
    };

    static void TAVRO_CALL DisconnectCallBack(int32_t reserved, int32_t loginHandle, void *user);
    static void TAVRO_CALL ReconnectCallBack(int32_t loginHandle, int32_t event, int32_t value, void *user);
    static void TAVRO_CALL MessageCallBack(int32_t loginHandle, int32_t alarmKind, const uint8_t *data, int32_t length,
                                           void *user);

    // ---- queues and workers, called through the bus from other threads ---------------------------

    // Both take the device out of both queues, then append it to the named one. A reachability
    // check of the device that has not queued it yet (QueueLoginByPing) is overruled: it queues
    // nothing.
    void AddToLoginQueue(int32_t deviceId);
    void AddToRetryQueue(int32_t deviceId);
    // Logs the device's own login out, then queues it as AddToLoginQueue.
    void Relogin(int32_t deviceId);
    // Queues the device by a reachability check of its address (100 ms): AddToLoginQueue when the
    // address answers, AddToRetryQueue when not. The check runs on a worker of this module and the
    // call returns at once; `checked`, when given, is told the answer on that worker once the
    // device is queued.
    void QueueLoginByPing(int32_t deviceId, const char *address, std::function<void(bool reply)> checked = nullptr);
    // Checks of QueueLoginByPing that have not queued their device yet.
    size_t PendingReachabilityChecks();
    // Empties both login queues, drops the reachability checks that have not queued their device
    // yet and ends every login under way (EndLoginsOf): the devices of a user who logged out are not
    // logged in again.
    void ClearLoginQueues();
    void SetAutoModifyIP(bool enable);
    // Starts one link-check pass (StartCheckAllDevLinkStatus).
    void StartLinkCheckThread();
    void StartCheckAllDevLinkStatus();
    void StopCheckAllDevLinkStatus();
    // The handling of a lost link that the bus forwards (notification 701).
    void HandleDisconnected(const tavro::SdkLogin &login);

    std::vector<int32_t> LoginQueue();
    std::vector<int32_t> RetryQueue();
    // True once shutdown has told the relogin worker to stop (and waits for it).
    bool ReloginStopRequested() const { return m_reloginStop.load(); }

    // What one turn of the relogin worker did: nothing was queued; an id was dropped at once
    // (device gone, or not in the record plan); or a device was handled (address check and login).
    enum class ReloginTurn { Idle, Skipped, Handled };
    // One turn of the relogin worker (relogin_worker.cpp). Tests that hold the worker call it
    // themselves.
    // `fromWorker`: the worker thread's own turn, which takes nothing while tests hold the worker.
    ReloginTurn ReloginStep(bool fromWorker = false);
    // One link-check pass over the stored devices; the link-check worker runs it.
    void CheckAllDevLinkStatus();

    // ---- online states ---------------------------------------------------------------------------

    // The DeviceOnlineState of a device as the data centre keeps it; 0 when it has none.
    int32_t GetDeviceState(int32_t deviceId) const;
    void SetDeviceState(int32_t deviceId, int32_t state);
    void EraseDeviceState(int32_t deviceId);

    // Test seam: sees every message that PostAlarm posts, on the alarm worker; empty to remove.
    static void SetAlarmPostHookForTests(std::function<void(const AlarmRecord &)> hook);
    // Test seam: runs on the SDK's thread inside each session callback that reaches a module, before
    // the module takes the news in (a test may block there to keep the call in flight); empty to
    // remove.
    static void SetSessionCallHookForTests(std::function<void()> hook);

    // The stop has begun: the sessions' callbacks are let go (a call in flight is waited for) and
    // the alarm worker ends, so that no news from a vendor SDK is posted any more.
    void EndOutsideNews() override;

private:
    static ISocketInterFace *SessionFor(int32_t vendorType);
    void RegisterSessionCallbacks();
    void ClearSessionCallbacks();

    // Posts a device notification to the host side: a login handle, or the value of a reconnect.
    void PostToApp(int32_t code, int32_t deviceId, intptr_t value, int32_t source = MDL_ID_LOGINDEV);
    void RaiseLoginResult(int32_t deviceId, int32_t loginResult);
    // Tells the device-control module that a login of the device ended (notification 359): the SDK
    // ended the login's talks with it.
    void PostLoginEnded(int32_t deviceId, int32_t loginHandle);
    // A login under way, from its start (which may wait for another login of the same record) to
    // its end. The library ends it (`ended`) when its outcome no longer matters; once `settled`, its
    // outcome is in the record and it can no longer be ended.
    struct LoginAttempt {
        int32_t deviceId = 0;
        const DeviceInfo *record = nullptr;  // known once it has begun
        int32_t vendor = 0;
        bool requested = false;  // a requested login: its request is answered once
        ModuleMsg request{};
        bool answered = false;
        bool running = false;  // in the vendor session's login
        bool ended = false;
        bool settled = false;
    };
    // Registers a login of the device; ended at once when the logins have stopped.
    uint64_t BeginAttempt(int32_t deviceId, const ModuleMsg *request) REQUIRES(m_queueMutex);
    // The login of a registered attempt; LoginDevice's results, -2 for an ended one.
    int32_t RunAttempt(uint64_t attempt, int32_t deviceId, bool *changed);
    // Whether a login of the same record other than the attempt runs and was not ended.
    bool AnotherLoginRuns(uint64_t attempt, const DeviceInfo *record) const REQUIRES(m_queueMutex);
    // Unregisters the attempt; true when its request (if any) is still to be answered.
    bool FinishAttempt(uint64_t attempt);
    // Ends the attempts that `match` picks by device id, and drops and answers its requested logins
    // not yet begun.
    void EndLogins(const std::function<bool(int32_t deviceId)> &match);
    // The device login itself, run while the attempt is marked running.
    int32_t LoginMarked(uint64_t attempt, int32_t deviceId, DeviceInfo *record, ISocketInterFace *session,
                        bool *changed);
    // The result for a device that is online already.
    int32_t OnlineResult() const;
    void RemoveFromQueuesLocked(int32_t deviceId) REQUIRES(m_queueMutex);
    // Takes the device out of both queues and appends it to the priority queue or the retry queue.
    friend class CReachabilityQueue;
    void PutInQueue(int32_t deviceId, bool priority);

    static void TAVRO_CALL ReloginProc(void *user);
    static void TAVRO_CALL AlarmProc(void *user);
    static void TAVRO_CALL LinkCheckProc(void *user);
    void ReloginLoop();
    // Takes the next id: the priority queue's first, else the retry queue's first.
    bool TakeQueuedDevice(int32_t *deviceId, bool fromWorker);
    bool HasQueuedDevice();
    // The automatic address change before a login (relogin_worker.cpp); false when the id is to
    // be dropped.
    bool ChangeAddressBeforeLogin(const DeviceInfo &device, const QString &lanKey, const LanDeviceInfo *lan);
    void AlarmLoop();
    // Requested logins (requested_logins.cpp): the workers, one request, the replies. A worker
    // runs one attempt at a time; its loop has ended once `done` is set (both under the queue
    // mutex).
    struct RequestWorker {
        std::thread thread;
        uint64_t attempt = 0;
        bool done = false;
    };
    void StartRequestWorkerLocked() REQUIRES(m_queueMutex);
    void RequestWorkerLoop(RequestWorker *self);
    void RunRequestedLogin(uint64_t attempt, const ModuleMsg &request);
    void Reply(const ModuleMsg &request, int32_t result);
    // Ends the logins under way and the workers that run them at the stop.
    void StopLogins();
    void StopAlarmThread();
    void StopAlarmLinkThread();

    std::unique_ptr<CMyThread> m_linkCheckThread;
    std::atomic<bool> m_linkCheckStop{false};

    std::unique_ptr<CMyThread> m_reloginThread;
    std::atomic<bool> m_reloginStop{false};
    tavro::Mutex m_reloginWakeMutex;
    tavro::CondVar m_reloginWake;

    // The two login queues, the requested logins and the logins under way share one mutex. The
    // relogin worker looks at the queues with its wake mutex held.
    tavro::Mutex m_queueMutex ACQUIRED_AFTER(m_reloginWakeMutex);
    std::deque<int32_t> m_loginQueue GUARDED_BY(m_queueMutex);
    std::deque<int32_t> m_retryQueue GUARDED_BY(m_queueMutex);
    std::map<uint64_t, LoginAttempt> m_attempts GUARDED_BY(m_queueMutex);
    uint64_t m_nextAttempt GUARDED_BY(m_queueMutex) = 0;
    // Set by the stop: every later login is ended as it begins.
    bool m_loginsStopped GUARDED_BY(m_queueMutex) = false;
    // Requested logins not yet begun, in the order they came, and the workers: the one that serves
    // the queue, and those left to finish an ended login, which end after it.
    std::deque<ModuleMsg> m_requested GUARDED_BY(m_queueMutex);
    std::list<std::unique_ptr<RequestWorker>> m_requestWorkers GUARDED_BY(m_queueMutex);
    RequestWorker *m_servingWorker GUARDED_BY(m_queueMutex) = nullptr;
    // The relogin worker is inside a turn, which may sit in a vendor SDK call; set only while the
    // stop flag is not.
    bool m_reloginInTurn GUARDED_BY(m_queueMutex) = false;
    tavro::CondVar m_loginEnded;

    std::unique_ptr<CMyThread> m_alarmThread;
    tavro::Mutex m_alarmMutex;
    std::deque<AlarmRecord> m_alarmQueue GUARDED_BY(m_alarmMutex);
    tavro::CondVar m_alarmWake;
    std::atomic<bool> m_alarmStop{false};

    std::atomic<bool> m_autoModifyIP{false};

    // The free-address searches of notification 209, on a worker of their own so that a long
    // scan never blocks this module's thread.
    std::unique_ptr<CFreeIpSearch> m_freeIpSearch;

    // The reachability checks of QueueLoginByPing, which queue into the queues above.
    std::unique_ptr<CReachabilityQueue> m_reachability;

    // The listener of each vendor whose session reports to the module, by vendor type: filled by
    // the constructor before any session is given one, and not changed after.
    std::map<int32_t, SessionListener> m_listeners;
};

static_assert(sizeof(CLoginDeviceMdl::AlarmRecord) == 336, "the queued device message is 336 bytes");
