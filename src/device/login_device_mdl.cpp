#include "device/login_device_mdl.h"

#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QTime>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "common/bus_codes.h"
#include "common/bus_msg_device.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/my_thread.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/relogin_worker.h"

namespace {

// The offset and size of the version text in a device's status block.
constexpr size_t kStatusVersionOffset = 168;
constexpr size_t kStatusVersionSize = sizeof(DeviceStatusInfo) - kStatusVersionOffset;

// Payload words of an alarm block: the channel, a second value, then the local date and time.
enum AlarmWord {
    kWordChannel = 0,
    kWordValue = 2,
    kWordYear = 3,
    kWordMonth,
    kWordDay,
    kWordHour = 7,
    kWordMinute,
    kWordSecond
};
constexpr int32_t kAlarmTimeBytes = (kWordSecond + 1) * 4;

// The vendor families whose sessions report to this module, and the kinds each is given. The
// Hikvision session is given none: its disconnects are not reported.
struct SessionRegistration {
    int32_t vendorType;
    int32_t kind;
};
constexpr SessionRegistration kRegistrations[] = {
    {VendorType_Maker, SessionCallback_Disconnect}, {VendorType_Maker, SessionCallback_Reconnect},
    {VendorType_Maker, SessionCallback_Message},    {VendorType_Dahua, SessionCallback_Disconnect},
    {VendorType_Dahua, SessionCallback_Message},    {VendorType_Onvif, SessionCallback_Disconnect},
    {VendorType_Onvif, SessionCallback_Message},
};

// The callback function of each kind.
SessionAnyCallback CallbackOfKind(int32_t kind) {
    switch (kind) {
        case SessionCallback_Disconnect: return AsSessionCallback(&CLoginDeviceMdl::DisconnectCallBack);
        case SessionCallback_Reconnect: return AsSessionCallback(&CLoginDeviceMdl::ReconnectCallBack);
        default: return AsSessionCallback(&CLoginDeviceMdl::MessageCallBack);
    }
}

tavro::Mutex g_seamMutex;
std::function<void(const CLoginDeviceMdl::AlarmRecord &)> g_alarmPostHook GUARDED_BY(g_seamMutex);
std::function<void()> g_sessionCallHook GUARDED_BY(g_seamMutex);
// Lets the callbacks skip the seam's lock while no hook is set, as in every run outside the tests.
std::atomic<bool> g_sessionCallHooked{false};

void RunSessionCallHook() {
    if (!g_sessionCallHooked.load(std::memory_order_acquire)) return;
    std::function<void()> hook;
    {
        tavro::MutexLock lock(&g_seamMutex);
        hook = g_sessionCallHook;
    }
    if (hook) hook();
}

// The user values that session callbacks may reach: each module's listeners (one per vendor family,
// so that a callback knows whose SDK gave out the handle it reports), with the calls in flight into
// each. A module whose listeners leave takes no further call and waits for those in flight; no
// later call reaches it. The lock is held only to look up and count: held shared across the calls,
// a stream of calls that overlap would keep a leaving module waiting for as long as the stream lasts.
struct LiveListener {
    int inFlight = 0;
    bool leaving = false;
};
tavro::Mutex g_liveMutex;
tavro::CondVar g_liveCallsEnded;
std::map<const void *, LiveListener> g_liveListeners GUARDED_BY(g_liveMutex);

// Runs fn(module, vendor) for a listener that is still registered.
template <class Fn>
void WithLiveListener(void *user, Fn fn) {
    {
        tavro::MutexLock lock(&g_liveMutex);
        const auto it = g_liveListeners.find(user);
        if (it == g_liveListeners.end() || it->second.leaving) return;
        ++it->second.inFlight;
    }
    RunSessionCallHook();
    const auto *listener = static_cast<const CLoginDeviceMdl::SessionListener *>(user);
    fn(listener->module, listener->vendorType);
    bool last = false;
    {
        tavro::MutexLock lock(&g_liveMutex);
        LiveListener &live = g_liveListeners[user];
        last = --live.inFlight == 0 && live.leaving;
    }
    if (last) g_liveCallsEnded.SignalAll();
}

// Local/AutoSyncSystemTime of the application settings file; on when the key is missing.
bool IsAutoSyncSystemTime() { return CDataCenter::IsAutoSyncSystemTime(); }

QString TimeStamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")); }

QString VersionText(const DeviceInfo *record) {
    if (record == nullptr || record->StatusBlock == nullptr) return QString();
    const char *text = static_cast<const char *>(record->StatusBlock) + kStatusVersionOffset;
    return QString::fromLocal8Bit(text, static_cast<int>(strnlen(text, kStatusVersionSize)));
}

int32_t AlarmWordAt(const CLoginDeviceMdl::AlarmRecord &record, int word) {
    int32_t value = 0;
    std::memcpy(&value, record.data + word * 4, sizeof value);
    return value;
}

}  // namespace

CLoginDeviceMdl::CLoginDeviceMdl(CProcessBase *owner)
    : CProcessBase(owner, false),
      m_linkCheckThread(new CMyThread),
      m_reloginThread(new CMyThread),
      m_alarmThread(new CMyThread),
      m_reachability(new CReachabilityQueue(this)) {
    RegisterSessionCallbacks();
    tavro::NameThread(m_linkCheckThread.get(), "linkcheck");
    tavro::NameThread(m_reloginThread.get(), "relogin");
    tavro::NameThread(m_alarmThread.get(), "alarmloop");
    m_reloginThread->SetCallBack(&CLoginDeviceMdl::ReloginProc, this);
    m_reloginThread->StartThread();
    m_alarmThread->SetCallBack(&CLoginDeviceMdl::AlarmProc, this);
    m_alarmThread->StartThread();
    // Started by each StartCheckAllDevLinkStatus.
    m_linkCheckThread->SetCallBack(&CLoginDeviceMdl::LinkCheckProc, this);
}

CLoginDeviceMdl::~CLoginDeviceMdl() {
    tavro::TraceStep("RegisterAllCallback before");
    ClearSessionCallbacks();
    // The checks queue into the queues of this module: they end first. The queue itself goes
    // last, since the relogin and link-check threads still tell it of devices they queue.
    m_reachability->Stop();
    tavro::TraceStep("StopReloginThread() before");
    StopLogins();
    tavro::TraceStep("StopAlarmThread() before");
    StopAlarmThread();
    tavro::TraceStep("StopAlarmLinkThread() before");
    StopAlarmLinkThread();
    tavro::TraceStep("StopCheckAllDevLinkStatus() before");
    StopCheckAllDevLinkStatus();
    m_freeIpSearch.reset();
    m_reachability.reset();
    // Sockets need no start-up or clean-up here; the steps keep their trace.
    tavro::TraceStep("WSACleanup() before");
    tavro::TraceStep("WSACleanup() after");
}

// ---- sessions ----------------------------------------------------------------------------------

void CLoginDeviceMdl::SetAlarmPostHookForTests(std::function<void(const AlarmRecord &)> hook) {
    tavro::MutexLock lock(&g_seamMutex);
    g_alarmPostHook = std::move(hook);
}

void CLoginDeviceMdl::SetSessionCallHookForTests(std::function<void()> hook) {
    tavro::MutexLock lock(&g_seamMutex);
    g_sessionCallHooked.store(static_cast<bool>(hook), std::memory_order_release);
    g_sessionCallHook = std::move(hook);
}

ISocketInterFace *CLoginDeviceMdl::SessionFor(int32_t vendorType) { return GetSocketInterFace(0, vendorType); }

void CLoginDeviceMdl::RegisterSessionCallbacks() {
    {
        tavro::MutexLock lock(&g_liveMutex);
        for (const SessionRegistration &r : kRegistrations) {
            SessionListener &l = m_listeners[r.vendorType];
            l = SessionListener{this, r.vendorType};
            g_liveListeners[&l] = LiveListener{};
        }
    }
    for (const SessionRegistration &r : kRegistrations)
        if (ISocketInterFace *session = SessionFor(r.vendorType))
            session->RegisterCallback(r.kind, CallbackOfKind(r.kind), &m_listeners[r.vendorType]);
}

void CLoginDeviceMdl::ClearSessionCallbacks() {
    {
        tavro::MutexLock lock(&g_liveMutex);
        std::vector<std::map<const void *, LiveListener>::iterator> mine;
        for (const auto &entry : m_listeners) {
            const auto it = g_liveListeners.find(&entry.second);
            if (it == g_liveListeners.end()) continue;
            it->second.leaving = true;
            mine.push_back(it);
        }
        // Let go once: at the stop's beginning, or in the destructor when no stop came first.
        if (mine.empty()) return;
        for (const auto &it : mine)
            while (it->second.inFlight > 0) g_liveCallsEnded.Wait(&g_liveMutex);
        for (const auto &it : mine) g_liveListeners.erase(it);
    }
    // Only sessions that exist: none is created during shutdown.
    for (const SessionRegistration &r : kRegistrations)
        if (ISocketInterFace *session = SessionFor(r.vendorType)) session->RegisterCallback(r.kind, nullptr, nullptr);
}

void CLoginDeviceMdl::EndOutsideNews() {
    ClearSessionCallbacks();
    // What the alarm worker still holds would reach a host side that no longer serves it.
    StopAlarmThread();
}

void TAVRO_CALL CLoginDeviceMdl::DisconnectCallBack(int32_t, int32_t loginHandle, void *user) {
    WithLiveListener(user, [&](CLoginDeviceMdl *module, int32_t vendor) {
        module->OnDisconnect(tavro::SdkLogin{vendor, loginHandle});
    });
}

void TAVRO_CALL CLoginDeviceMdl::ReconnectCallBack(int32_t loginHandle, int32_t event, int32_t value, void *user) {
    WithLiveListener(user, [&](CLoginDeviceMdl *module, int32_t vendor) {
        module->OnReconnect(tavro::SdkLogin{vendor, loginHandle}, event, value);
    });
}

void TAVRO_CALL CLoginDeviceMdl::MessageCallBack(int32_t loginHandle, int32_t alarmKind, const uint8_t *data,
                                                 int32_t length, void *user) {
    WithLiveListener(user, [&](CLoginDeviceMdl *module, int32_t vendor) {
        module->PushAlarm(tavro::SdkLogin{vendor, loginHandle}, alarmKind, data, length);
    });
}

// ---- bus handlers ------------------------------------------------------------------------------

int32_t CLoginDeviceMdl::HandleRequest(ModuleMsg *msg) {
    switch (msg->msg.code) {
        case LOT_Request_LoginDevice: return HandleLoginDevice(msg);
        case LOT_Request_RemoveDevice: return HandleRemoveDevice(msg);
        default: return TAVRO_FAILED;
    }
}

int32_t CLoginDeviceMdl::HandleNotify(ModuleMsg *msg) {
    switch (msg->msg.code) {
        case LOT_Notify_LogoutDevice: return HandleLogoutSync(msg);
        case LOT_Notify_LogoutHandle: return HandleLogoutHandle(msg);
        case LOT_Notify_FindFreeIp: return HandleFindFreeIP(msg);
        case LOT_Notify_ModifyDeviceIp: return HandleModifyIP(msg);
        default: return 0;
    }
}

// This module parks no message, so no reply ever finishes one.
int32_t CLoginDeviceMdl::HandleResponse(ModuleMsg *, ModuleMsg *) { return TAVRO_FAILED; }

void CLoginDeviceMdl::PostToApp(int32_t code, int32_t deviceId, intptr_t value, int32_t source) {
    ModuleMsg m = MakeModuleMsg(bus::DeviceValueNotice{{}, deviceId, value}.Make(code), source, MDL_ID_APP);
    Send(m);
}

void CLoginDeviceMdl::PostLoginEnded(int32_t deviceId, int32_t loginHandle) {
    if (!IsValidHandle(loginHandle)) return;
    ModuleMsg m =
        MakeModuleMsg(bus::TalkLoginEndedNotice{{}, deviceId, loginHandle}.Make(), MDL_ID_LOGINDEV, MDL_ID_DEVCTRL);
    Send(m);
}

void CLoginDeviceMdl::RaiseLoginResult(int32_t deviceId, int32_t loginResult) {
    if (IHostLink *hub = tavro::HostLink().Existing())
        hub->NotifyHost(EVENT_DEVICE, EVT_DEV_LOGIN_RESULT, deviceId, 0, loginResult, 0, 0, 0);
}

int32_t CLoginDeviceMdl::HandleLoginDevice(ModuleMsg *msg) {
    // Answered by the worker that runs it: this thread goes on with the logouts and removals.
    {
        tavro::MutexLock lock(&m_queueMutex);
        if (m_loginsStopped) return 0;
        m_requested.push_back(*msg);
        if (m_servingWorker == nullptr) StartRequestWorkerLocked();
    }
    return 0;
}

int32_t CLoginDeviceMdl::HandleRemoveDevice(ModuleMsg *msg) {
    const int32_t deviceId = bus::DeviceRequest::From(msg->msg).deviceId;
    CDataCenter *dc = CDataCenter::Existing();
    const int32_t state = GetDeviceState(deviceId);
    if (dc == nullptr || (state != DeviceState_Offline && state != DeviceState_Disconnected)) return TAVRO_FAILED;
    // A login of the device that begins meanwhile is ended by the purge.
    dc->PurgeDevice(deviceId);
    return 0;
}

int32_t CLoginDeviceMdl::HandleLogoutSync(ModuleMsg *msg) {
    const bus::LogoutDeviceNotice logout = bus::LogoutDeviceNotice::From(msg->msg);
    const int32_t result = msg->msg.result == 0 ? LogoutDevice(logout.deviceId, logout.loginHandle) : msg->msg.result;
    if (CDataCenter *dc = CDataCenter::Existing()) dc->CompleteRemoval(logout.deviceId, result);
    return result;
}

int32_t CLoginDeviceMdl::HandleLogoutHandle(ModuleMsg *msg) {
    const bus::LogoutHandleNotice logout = bus::LogoutHandleNotice::From(msg->msg);
    ISocketInterFace *session = SessionFor(logout.vendorType);
    const int32_t handle = logout.loginHandle;
    if (session != nullptr && handle != 0) session->DisconnectDevice(handle);
    PostLoginEnded(logout.deviceId, handle);
    // The data centre waits for the answer whether or not there was a session.
    if (CDataCenter *dc = CDataCenter::Existing())
        dc->CompleteRemoval(logout.deviceId, session != nullptr ? 0 : TAVRO_FAILED);
    return session != nullptr ? msg->msg.result : TAVRO_FAILED;
}

// ---- login -------------------------------------------------------------------------------------

int32_t CLoginDeviceMdl::OnlineResult() const {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr && dc->GetClientType() == TavroClientType_RecordPlan ? kLoginSucceeded : kAlreadyOnline;
}

int32_t CLoginDeviceMdl::LoginDevice(int32_t deviceId, bool *changed) {
    uint64_t attempt = 0;
    {
        tavro::MutexLock lock(&m_queueMutex);
        attempt = BeginAttempt(deviceId, nullptr);
    }
    const int32_t result = RunAttempt(attempt, deviceId, changed);
    FinishAttempt(attempt);
    return result;
}

uint64_t CLoginDeviceMdl::BeginAttempt(int32_t deviceId, const ModuleMsg *request) {
    const uint64_t attempt = ++m_nextAttempt;
    LoginAttempt &a = m_attempts[attempt];
    a.deviceId = deviceId;
    a.ended = m_loginsStopped;
    a.answered = m_loginsStopped;
    if (request != nullptr) {
        a.requested = true;
        a.request = *request;
    }
    return attempt;
}

bool CLoginDeviceMdl::FinishAttempt(uint64_t attempt) {
    bool answer = false;
    {
        tavro::MutexLock lock(&m_queueMutex);
        const auto it = m_attempts.find(attempt);
        if (it == m_attempts.end()) return false;
        answer = it->second.requested && !it->second.answered;
        m_attempts.erase(it);
    }
    m_loginEnded.SignalAll();
    return answer;
}

int32_t CLoginDeviceMdl::RunAttempt(uint64_t attempt, int32_t deviceId, bool *changed) {
    bool unusedChanged = false;
    if (changed == nullptr) changed = &unusedChanged;
    *changed = false;
    CDataCenter *dc = CDataCenter::Existing();
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    if (dc == nullptr) return TAVRO_FAILED;
    DeviceInfo *record = dc->GetDeviceInfo(deviceId);
    if (record == nullptr || store == nullptr) return TAVRO_NOT_FOUND;
    int32_t vendor = 0;
    {
        CDeviceInfoManager::DeviceLock lock(store);
        ++record->RefCount;
        vendor = record->Vendor;
    }
    ISocketInterFace *session = SessionFor(vendor);
    if (session == nullptr) return kNoSession;

    // A second login of the same device waits for the first and then finds it online. Another
    // user's device of the same id is another record and waits for nothing.
    {
        tavro::MutexLock lock(&m_queueMutex);
        LoginAttempt &a = m_attempts.at(attempt);
        a.record = record;
        a.vendor = vendor;
        while (!a.ended && AnotherLoginRuns(attempt, record)) m_loginEnded.Wait(&m_queueMutex);
        if (a.ended) return kLoginEnded;
        if (GetDeviceState(deviceId) == DeviceState_Online) return OnlineResult();
        a.running = true;
    }
    return LoginMarked(attempt, deviceId, record, session, changed);
}

bool CLoginDeviceMdl::AnotherLoginRuns(uint64_t attempt, const DeviceInfo *record) const {
    for (const auto &[id, other] : m_attempts)
        if (id != attempt && other.record == record && other.running && !other.ended) return true;
    return false;
}

void CLoginDeviceMdl::EndLoginsOf(int32_t deviceId) {
    EndLogins([deviceId](int32_t id) { return id == deviceId; });
}

void CLoginDeviceMdl::EndLogins(const std::function<bool(int32_t deviceId)> &match) {
    std::vector<ModuleMsg> answers;
    {
        tavro::MutexLock lock(&m_queueMutex);
        for (auto &[id, a] : m_attempts) {
            if (a.settled || a.ended || !match(a.deviceId)) continue;
            a.ended = true;
            if (a.requested && !a.answered) {
                a.answered = true;
                answers.push_back(a.request);
            }
            // Its worker finishes the SDK's call alone; the queue is taken on by another.
            if (m_servingWorker != nullptr && m_servingWorker->attempt == id) {
                m_servingWorker = nullptr;
                if (!m_requested.empty()) StartRequestWorkerLocked();
            }
        }
        for (auto it = m_requested.begin(); it != m_requested.end();) {
            if (!match(bus::DeviceRequest::From(it->msg).deviceId)) {
                ++it;
                continue;
            }
            answers.push_back(*it);
            it = m_requested.erase(it);
        }
    }
    m_loginEnded.SignalAll();
    for (const ModuleMsg &request : answers) Reply(request, TAVRO_NOT_FOUND);
}

int32_t CLoginDeviceMdl::LoginMarked(uint64_t attempt, int32_t deviceId, DeviceInfo *record, ISocketInterFace *session,
                                     bool *changed) {
    CDataCenter *dc = CDataCenter::Existing();
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    DeviceInfo work;
    if (dc == nullptr || store == nullptr || !store->CopyDeviceInfo(deviceId, &work)) return TAVRO_NOT_FOUND;
    {
        // Under the queue lock: a logout that ends this login sets the state after it.
        tavro::MutexLock lock(&m_queueMutex);
        if (m_attempts.at(attempt).ended) return kLoginEnded;
        SetDeviceState(deviceId, DeviceState_LoggingIn);
    }
    qCDebug(lcTavroDevice).noquote() << "pSocket->ConnectDevice() before" << work.Address << work.LoginType
                                     << TimeStamp();
    int32_t handle = session->ConnectDevice(work, &work);
    qCDebug(lcTavroDevice).noquote() << "pSocket->ConnectDevice() after" << work.Address << work.LoginType
                                     << TimeStamp();

    int32_t result = kLoginSucceeded;
    if (IsValidHandle(handle)) {
        if (IsAutoSyncSystemTime()) session->SyncDeviceTime(handle);
        qCDebug(lcTavroDevice).noquote() << "LoginDevice DeviceStatusInfo --->>> Version:" << VersionText(record);
        session->EnableAlarmChan(handle, true);
    } else {
        handle = 0;
        // A failed login never looks like a success or like "no session".
        result = work.LoginResult < 0 ? work.LoginResult : TAVRO_FAILED;
    }

    // Only what the login produced goes back into the stored record: the host may have edited it,
    // or the address may have changed, while the login ran.
    bool ended = false;
    bool removed = false;
    int32_t loginResult = result;
    // The result reaches the host only while the device is stored: a removal returns only once
    // this report has ended, and no report opens after it.
    std::optional<CDeviceInfoManager::DeviceReport> report;
    {
        // Settled under the queue lock: a login that the library ended changes nothing, and one that
        // settles first is what a later logout logs out.
        tavro::MutexLock queue(&m_queueMutex);
        LoginAttempt &a = m_attempts.at(attempt);
        ended = a.ended;
        a.settled = true;
        CDeviceInfoManager::DeviceLock lock(store);
        removed = record->Removed != 0 || store->GetDeviceInfo(deviceId) != record;
        if (!removed && !ended) report.emplace(store, deviceId);
        if (!removed && !ended && handle != 0) {
            *changed = record->AnalogChan != work.AnalogChan || record->DigitalChan != work.DigitalChan ||
                       record->AlarmChan != work.AlarmChan;
            record->AnalogChan = work.AnalogChan;
            record->DigitalChan = work.DigitalChan;
            record->AlarmInputChan = work.AlarmInputChan;
            record->AlarmChan = work.AlarmChan;
            record->DeviceType = work.DeviceType;
            std::memcpy(record->CloudID, work.CloudID, sizeof record->CloudID);
            record->CloudID[sizeof record->CloudID - 1] = '\0';
            std::memcpy(record->DeviceText, work.DeviceText, sizeof record->DeviceText);
            record->DeviceText[sizeof record->DeviceText - 1] = '\0';
            record->LoginResult = work.LoginResult;
            record->LoginHandle = handle;
            SetDeviceState(deviceId, DeviceState_Online);
        } else if (!removed && !ended) {
            record->LoginResult = result;
        }
        loginResult = record->LoginResult;
    }
    if (removed || ended) {
        *changed = false;
        if (handle != 0) session->DisconnectDevice(handle);
        // The state of a device removed meanwhile goes, unless its id is another device's by now (a
        // new user's); a login ended otherwise leaves the state to the logout that ended it.
        if (removed && store->GetDeviceInfo(deviceId) == nullptr) EraseDeviceState(deviceId);
        return ended ? kLoginEnded : TAVRO_NOT_FOUND;
    }
    // Written outside the device lock: the store takes its write mutex first.
    if (handle != 0 && *changed) dc->SaveDevice(deviceId);
    RaiseLoginResult(deviceId, loginResult);
    return result;
}

namespace {

// The second and third logins that windows 320-447 opened go with the device's own login: a handle
// left behind would be stale after the next login and keep those windows from ever opening again.
void DropExtraLogins(ISocketInterFace *session, DeviceInfo *record, CDeviceInfoManager *store) {
    int32_t extra[2] = {0, 0};
    {
        CDeviceInfoManager::DeviceLock lock(store);
        extra[0] = record->SecondLoginHandle;
        extra[1] = record->ThirdLoginHandle;
        record->SecondLoginHandle = 0;
        record->ThirdLoginHandle = 0;
    }
    for (int32_t h : extra)
        if (IsValidHandle(h)) session->DisconnectDevice(h);
}

}  // namespace

int32_t CLoginDeviceMdl::LogoutDevice(int32_t deviceId, int32_t handle) {
    // A logout of the device's own login is the last word: a login of it under way ends. The logout
    // of a lost link's handle leaves a newer login alone.
    if (handle == 0 || handle == -1) EndLoginsOf(deviceId);
    CDataCenter *dc = CDataCenter::Existing();
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    DeviceInfo *record = dc != nullptr ? dc->GetDeviceInfo(deviceId) : nullptr;
    if (record == nullptr || store == nullptr) return TAVRO_FAILED;
    int32_t vendor = 0;
    int32_t own = 0;
    {
        CDeviceInfoManager::DeviceLock lock(store);
        vendor = record->Vendor;
        own = record->LoginHandle;
    }
    ISocketInterFace *session = SessionFor(vendor);
    if (session == nullptr) return TAVRO_FAILED;
    const int32_t state = GetDeviceState(deviceId);
    if (state == DeviceState_Offline || state == DeviceState_LoggedOut) return 0;

    bool ok = true;
    if (handle == 0 || handle == -1) {
        if (IsValidHandle(own)) ok = session->DisconnectDevice(own);
        {
            CDeviceInfoManager::DeviceLock lock(store);
            if (record->LoginHandle == own) record->LoginHandle = 0;
        }
        PostLoginEnded(deviceId, own);
        DropExtraLogins(session, record, store);
        SetDeviceState(deviceId, handle == 0 ? DeviceState_Offline : DeviceState_LoggedOut);
        PostToApp(LOT_Notify_DeviceStatus, deviceId, 0);
    } else {
        ok = session->DisconnectDevice(handle);
        bool current = false;
        {
            CDeviceInfoManager::DeviceLock lock(store);
            current = record->LoginHandle == handle;
            if (current) record->LoginHandle = 0;
        }
        PostLoginEnded(deviceId, handle);
        // A handle that the device no longer holds is only closed: a newer login stays as it is.
        if (!current) return ok ? 1 : TAVRO_FAILED;
        DropExtraLogins(session, record, store);
        SetDeviceState(deviceId, DeviceState_Disconnected);
        // The lost link took every live channel of the device with it.
        dc->SetDeviceVideoStates(deviceId, 0, 0);
        AddToLoginQueue(deviceId);
    }
    PostToApp(LOT_Notify_DeviceLogout, deviceId, 0, MDL_ID_CONFIGURE);
    return ok ? 1 : TAVRO_FAILED;
}

// ---- session news ------------------------------------------------------------------------------

void CLoginDeviceMdl::OnDisconnect(const tavro::SdkLogin &login) {
    const int32_t deviceId = tavro::DeviceOfLogin(login);
    if (deviceId == 0) {
        ModuleMsg m =
            MakeModuleMsg(bus::LostLoginNotice{{}, login.vendor, login.handle}.Make(LOT_Notify_UnknownHandleDisconnect),
                          MDL_ID_LOGINDEV, MDL_ID_APP);
        Send(m);
        return;
    }
    SetDeviceState(deviceId, DeviceState_Disconnected);
    PostToApp(LOT_Notify_DeviceStatus, deviceId, login.handle);
}

void CLoginDeviceMdl::HandleDisconnected(const tavro::SdkLogin &login) { OnDisconnect(login); }

void CLoginDeviceMdl::OnReconnect(const tavro::SdkLogin &login, int32_t, int32_t value) {
    const int32_t deviceId = tavro::DeviceOfLogin(login);
    if (deviceId != 0) PostToApp(LOT_Notify_DeviceReconnect, deviceId, value);
}

void CLoginDeviceMdl::PushAlarm(const tavro::SdkLogin &login, int32_t alarmKind, const uint8_t *data, int32_t length) {
    AlarmRecord record;
    std::memset(&record, 0, sizeof record);
    record.loginHandle = login.handle;
    record.alarmKind = alarmKind;
    record.length = length;
    // Never more than the SDK reported: its buffer may be shorter than the block.
    if (data != nullptr && length > 0) std::memcpy(record.data, data, std::min(length, kAlarmDataSize));
    record.deviceId = tavro::DeviceOfLogin(login);
    if (record.deviceId == 0) return;
    {
        tavro::MutexLock lock(&m_alarmMutex);
        m_alarmQueue.push_back(record);
    }
    m_alarmWake.Signal();
}

bool CLoginDeviceMdl::ProcessAlarm() {
    AlarmRecord record;
    {
        tavro::MutexLock lock(&m_alarmMutex);
        if (m_alarmQueue.empty()) return false;
        record = m_alarmQueue.front();
        m_alarmQueue.pop_front();
    }
    PostAlarm(record);
    return true;
}

int64_t CLoginDeviceMdl::AlarmTime(const AlarmRecord &record) {
    // Only an alarm block long enough to hold the date and time carries one.
    if (record.alarmKind != kAlarmKindTypeTwoMessage && record.length >= kAlarmTimeBytes) {
        const QDate date(AlarmWordAt(record, kWordYear), AlarmWordAt(record, kWordMonth),
                         AlarmWordAt(record, kWordDay));
        const QTime time(AlarmWordAt(record, kWordHour), AlarmWordAt(record, kWordMinute),
                         AlarmWordAt(record, kWordSecond));
        if (date.isValid() && time.isValid()) return QDateTime(date, time, Qt::LocalTime).toSecsSinceEpoch();
    }
    return tavro::Clock::NowLocal().toSecsSinceEpoch();
}

void CLoginDeviceMdl::PostAlarm(const AlarmRecord &record) {
    {
        tavro::MutexLock lock(&g_seamMutex);
        if (g_alarmPostHook) g_alarmPostHook(record);
    }
    bus::DeviceAlarmNotice alarm;
    alarm.channel = AlarmWordAt(record, kWordChannel);
    alarm.kind = record.alarmKind;
    alarm.value = AlarmWordAt(record, kWordValue);
    alarm.deviceId = record.deviceId;
    alarm.time = static_cast<intptr_t>(AlarmTime(record));
    ModuleMsg m = MakeModuleMsg(alarm.Make(), MDL_ID_LOGINDEV, MDL_ID_APP);
    Send(m);
}

// ---- queues ------------------------------------------------------------------------------------

void CLoginDeviceMdl::RemoveFromQueuesLocked(int32_t deviceId) {
    m_loginQueue.erase(std::remove(m_loginQueue.begin(), m_loginQueue.end(), deviceId), m_loginQueue.end());
    m_retryQueue.erase(std::remove(m_retryQueue.begin(), m_retryQueue.end(), deviceId), m_retryQueue.end());
}

void CLoginDeviceMdl::PutInQueue(int32_t deviceId, bool priority) {
    {
        tavro::MutexLock lock(&m_queueMutex);
        RemoveFromQueuesLocked(deviceId);
        (priority ? m_loginQueue : m_retryQueue).push_back(deviceId);
    }
    {
        // Taken so that a relogin worker that has just found the queues empty is already waiting
        // when woken.
        tavro::MutexLock wake(&m_reloginWakeMutex);
    }
    m_reloginWake.SignalAll();
}

void CLoginDeviceMdl::AddToLoginQueue(int32_t deviceId) {
    // Queued now, the device must not be moved by an older check that ends later.
    if (m_reachability) m_reachability->Forget(deviceId);
    PutInQueue(deviceId, true);
}

void CLoginDeviceMdl::AddToRetryQueue(int32_t deviceId) {
    if (m_reachability) m_reachability->Forget(deviceId);
    PutInQueue(deviceId, false);
}

void CLoginDeviceMdl::QueueLoginByPing(int32_t deviceId, const char *address, std::function<void(bool)> checked) {
    if (m_reachability) m_reachability->Post(deviceId, address != nullptr ? address : "", std::move(checked));
}

size_t CLoginDeviceMdl::PendingReachabilityChecks() { return m_reachability ? m_reachability->Pending() : 0; }

void CLoginDeviceMdl::ClearLoginQueues() {
    if (m_reachability) m_reachability->Clear();
    {
        tavro::MutexLock lock(&m_queueMutex);
        m_loginQueue.clear();
        m_retryQueue.clear();
    }
    EndLogins([](int32_t) { return true; });
}

void CLoginDeviceMdl::Relogin(int32_t deviceId) {
    LogoutDevice(deviceId, 0);
    AddToLoginQueue(deviceId);
}

std::vector<int32_t> CLoginDeviceMdl::LoginQueue() {
    tavro::MutexLock lock(&m_queueMutex);
    return std::vector<int32_t>(m_loginQueue.begin(), m_loginQueue.end());
}

std::vector<int32_t> CLoginDeviceMdl::RetryQueue() {
    tavro::MutexLock lock(&m_queueMutex);
    return std::vector<int32_t>(m_retryQueue.begin(), m_retryQueue.end());
}

void CLoginDeviceMdl::SetAutoModifyIP(bool enable) { m_autoModifyIP.store(enable); }

// ---- online states -----------------------------------------------------------------------------

// The states live in the data centre, where the fronts and the other modules read them.

int32_t CLoginDeviceMdl::GetDeviceState(int32_t deviceId) const {
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr ? dc->GetDeviceState(deviceId) : DeviceState_Offline;
}

void CLoginDeviceMdl::SetDeviceState(int32_t deviceId, int32_t state) {
    if (CDataCenter *dc = CDataCenter::Existing()) dc->SetDeviceState(deviceId, state);
}

void CLoginDeviceMdl::EraseDeviceState(int32_t deviceId) {
    if (CDataCenter *dc = CDataCenter::Existing()) dc->EraseDeviceState(deviceId);
}

// ---- workers -----------------------------------------------------------------------------------

void TAVRO_CALL CLoginDeviceMdl::ReloginProc(void *user) { static_cast<CLoginDeviceMdl *>(user)->ReloginLoop(); }
void TAVRO_CALL CLoginDeviceMdl::AlarmProc(void *user) { static_cast<CLoginDeviceMdl *>(user)->AlarmLoop(); }
void TAVRO_CALL CLoginDeviceMdl::LinkCheckProc(void *user) {
    static_cast<CLoginDeviceMdl *>(user)->CheckAllDevLinkStatus();
}

// The relogin worker's loop, its turns, the link check and the address change live in
// relogin_worker.cpp.

void CLoginDeviceMdl::AlarmLoop() {
    while (!m_alarmStop.load()) {
        if (ProcessAlarm()) continue;
        tavro::MutexLock lock(&m_alarmMutex);
        while (!m_alarmStop.load() && m_alarmQueue.empty()) m_alarmWake.Wait(&m_alarmMutex);
    }
}

void CLoginDeviceMdl::StopAlarmThread() {
    {
        tavro::MutexLock lock(&m_alarmMutex);
        m_alarmStop.store(true);
    }
    m_alarmWake.SignalAll();
    tavro::JoinThread(m_alarmThread.get(), QStringLiteral("alarm"));
}

// The alarm-link worker has nothing to do, so none runs.
void CLoginDeviceMdl::StopAlarmLinkThread() {}

void CLoginDeviceMdl::StartLinkCheckThread() { StartCheckAllDevLinkStatus(); }

void CLoginDeviceMdl::StartCheckAllDevLinkStatus() {
    m_linkCheckStop.store(false);
    m_linkCheckThread->StartThread();
}

void CLoginDeviceMdl::StopCheckAllDevLinkStatus() {
    m_linkCheckStop.store(true);
    tavro::JoinThread(m_linkCheckThread.get(), QStringLiteral("link check"));
}
