#include "device/relogin_worker.h"

#include <QByteArray>
#include <QDebug>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/bus_codes.h"
#include "common/bus_msg_device.h"
#include "common/debug_log.h"
#include "common/host_link.h"
#include "common/logic_message.h"
#include "common/my_thread.h"
#include "common/records.h"
#include "common/thread_name.h"
#include "common/thread_util.h"
#include "data/data_center.h"
#include "data/device_info_manager.h"
#include "device/icmp_ping.h"
#include "device/login_device_mdl.h"
#include "device/sdk_error.h"

namespace {

using namespace std::chrono_literals;

// The relogin worker's pause between turns.
constexpr auto kReloginTurn = 100ms;
// The link check's pause after each device.
constexpr auto kLinkCheckPause = 10ms;
// How long the checks wait for an answer.
constexpr int kDevicePingMs = 1000;     // the device itself, before an address change
constexpr int kCandidatePingMs = 1000;  // a candidate address
constexpr int kLinkCheckPingMs = 200;   // the link check

// The automatic address change tries a.b.c.11 to a.b.c.254.
constexpr uint32_t kFirstCandidate = 11;
constexpr uint32_t kLastCandidate = 254;
constexpr uint32_t kLastOctetMask = 0xffu;

// The account offered to a device whose record names none.
constexpr const char *kDefaultUser = "admin";

tavro::Mutex g_planMutex;
tavro::RecordPlanMembership g_planMembership GUARDED_BY(g_planMutex);
std::atomic<bool> g_reloginHeld{false};

// Credentials failures: retrying cannot help until the device's record changes.
bool IsCredentialsFailure(int32_t result) {
    return result == DevErr_BadPassword || result == DevErr_UnknownUser || result == DevErr_UserBlacklisted;
}

template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

template <size_t N>
QString FieldLatin1(const char (&field)[N]) {
    return QString::fromLatin1(field, static_cast<int>(strnlen(field, N)));
}

template <size_t N>
bool SameField(const char (&a)[N], const char (&b)[N]) {
    return std::strncmp(a, b, N) == 0;
}

// The gateway the address change proposes: a.b.c.1 of the PC's address.
std::string GatewayOf(uint32_t address) { return tavro::Ipv4Text((address & ~kLastOctetMask) | 1u); }

void RaiseDeviceEvent(int32_t code, int32_t deviceId, int32_t result) {
    if (IHostLink *hub = tavro::HostLink().Existing())
        hub->NotifyHost(EVENT_DEVICE, code, deviceId, 0, result, 0, 0, 0);
}

}  // namespace

// ---- shared pieces -------------------------------------------------------------------------------

namespace tavro {

std::optional<AddressInterface> ChooseAddressInterface(const std::vector<NetworkInterfaceInfo> &list) {
    for (const NetworkInterfaceInfo &iface : list) {
        if (!iface.up || iface.loopback) continue;
        for (const NetworkInterfaceInfo::Ipv4Entry &entry : iface.ipv4) {
            if (entry.address == 0) continue;
            AddressInterface chosen;
            chosen.mac = iface.mac.substr(0, 31);
            chosen.address = entry.address;
            chosen.mask = entry.mask;
            return chosen;
        }
    }
    return std::nullopt;
}

std::optional<AddressInterface> ChooseAddressInterface() { return ChooseAddressInterface(ListNetworkInterfaces()); }

bool IsHostOfNetwork(uint32_t candidate, uint32_t address, uint32_t mask) {
    const uint32_t host = candidate & ~mask;
    return (candidate & mask) == (address & mask) && host != 0 && host != ~mask;
}

QString LanKeyOf(const DeviceInfo &device) {
    return FieldLatin1(device.CloudID) + QLatin1Char('_') + FieldLatin1(device.MAC);
}

QString LanKeyOf(const LanDeviceInfo &lan) {
    return FieldLatin1(lan.CloudSn) + QLatin1Char('_') + FieldLatin1(lan.MAC);
}

void SetRecordPlanMembershipForTests(RecordPlanMembership membership) {
    tavro::MutexLock lock(&g_planMutex);
    g_planMembership = std::move(membership);
}

bool IsInRecordPlan(int32_t deviceId) {
    RecordPlanMembership membership;
    {
        tavro::MutexLock lock(&g_planMutex);
        membership = g_planMembership;
    }
    if (membership) return membership(deviceId);
    // The record plan held in memory: some slot names the device.
    CDataCenter *dc = CDataCenter::Existing();
    return dc != nullptr && dc->HasRecordPlanDevice(deviceId, 1) == 1;
}

void SetReloginHeldForTests(bool held) { g_reloginHeld.store(held); }
bool ReloginHeldForTests() { return g_reloginHeld.load(); }

FreeAddressScan ScanForFreeAddress(const std::vector<uint32_t> &candidates, int pingTimeoutMs,
                                   const std::atomic<bool> &stop, uint32_t *found) {
    CDataCenter *dc = CDataCenter::Existing();
    for (uint32_t candidate : candidates) {
        if (stop.load()) return FreeAddressScan::Stopped;
        const std::string text = Ipv4Text(candidate);
        LanDeviceInfo held = MakeLanDeviceInfo();
        if (dc != nullptr && dc->FindLanDeviceByAddress(QString::fromStdString(text), &held)) continue;
        const PingResult answer = PingHost(text.c_str(), pingTimeoutMs);
        if (answer == PingResult::Reply) continue;
        if (answer == PingResult::CannotCheck) return FreeAddressScan::CannotCheck;
        if (found != nullptr) *found = candidate;
        return FreeAddressScan::Found;
    }
    return stop.load() ? FreeAddressScan::Stopped : FreeAddressScan::NoneFree;
}

}  // namespace tavro

// ---- the relogin worker --------------------------------------------------------------------------

void CLoginDeviceMdl::ReloginLoop() {
    while (!m_reloginStop.load()) {
        const ReloginTurn turn = ReloginStep(true);
        {
            tavro::MutexLock lock(&m_queueMutex);
            m_reloginInTurn = false;
        }
        if (turn == ReloginTurn::Skipped) continue;
        const auto deadline = std::chrono::steady_clock::now() + kReloginTurn;
        tavro::MutexLock lock(&m_reloginWakeMutex);
        // After a login attempt the worker pauses for its turn; with nothing queued it sleeps until
        // a device is queued. A worker held by a test looks again each turn, since releasing the
        // hold wakes nobody.
        if (turn == ReloginTurn::Handled || tavro::ReloginHeldForTests()) {
            while (!m_reloginStop.load() && m_reloginWake.WaitUntil(&m_reloginWakeMutex, deadline)) {
            }
        } else {
            while (!m_reloginStop.load() && !HasQueuedDevice()) m_reloginWake.Wait(&m_reloginWakeMutex);
        }
    }
}

bool CLoginDeviceMdl::HasQueuedDevice() {
    tavro::MutexLock lock(&m_queueMutex);
    return !m_loginQueue.empty() || !m_retryQueue.empty();
}

bool CLoginDeviceMdl::TakeQueuedDevice(int32_t *deviceId, bool fromWorker) {
    tavro::MutexLock lock(&m_queueMutex);
    // Read under the queue lock: an id queued after a test held the worker is never taken by it.
    if (fromWorker && tavro::ReloginHeldForTests()) return false;
    // Also read under it: a stop either sees the turn begun here or keeps it from beginning.
    if (fromWorker && m_reloginStop.load()) return false;
    std::deque<int32_t> &queue = !m_loginQueue.empty() ? m_loginQueue : m_retryQueue;
    if (queue.empty()) return false;
    *deviceId = queue.front();
    queue.pop_front();
    if (fromWorker) m_reloginInTurn = true;
    return true;
}

CLoginDeviceMdl::ReloginTurn CLoginDeviceMdl::ReloginStep(bool fromWorker) {
    int32_t id = 0;
    if (!TakeQueuedDevice(&id, fromWorker)) return ReloginTurn::Idle;
    CDataCenter *dc = CDataCenter::Existing();
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    DeviceInfo device;
    if (dc == nullptr || store == nullptr || !store->CopyDeviceInfo(id, &device)) return ReloginTurn::Skipped;

    if (dc->GetClientType() == TavroClientType_RecordPlan) {
        const bool planned = tavro::IsInRecordPlan(id);
        qCDebug(lcTavroDevice).noquote() << QStringLiteral("TavroClientType_RecordPlan   ") +
                                                QString::fromLocal8Bit(FieldText(device.Address).c_str()) +
                                                (planned ? QStringLiteral(" in Record Plan")
                                                         : QStringLiteral(" No in Record Plan"));
        if (!planned) return ReloginTurn::Skipped;
    }

    const QString key = tavro::LanKeyOf(device);
    LanDeviceInfo lan = MakeLanDeviceInfo();
    const bool hasLan = dc->GetLanDeviceInfo(key, &lan);
    if (m_autoModifyIP.load() && IsMakerVendor(device.Vendor) && device.Address[0] != '\0') {
        if (!ChangeAddressBeforeLogin(device, key, hasLan ? &lan : nullptr)) return ReloginTurn::Handled;
    }
    // A stop during the address check ends the turn: the login would only hold up the shutdown.
    if (m_reloginStop.load()) return ReloginTurn::Handled;

    bool changed = false;
    const int32_t r = LoginDevice(id, &changed);
    // What ended the login (a logout, a removal, another user's login) has decided about the queues.
    if (r == kLoginEnded) return ReloginTurn::Handled;
    if (r > 0 || r == TAVRO_NOT_FOUND) {
        if (r == kLoginSucceeded) PostToApp(LOT_Notify_DeviceStatus, id, 0);
        tavro::MutexLock lock(&m_queueMutex);
        RemoveFromQueuesLocked(id);
    } else if (!IsCredentialsFailure(r)) {
        AddToRetryQueue(id);
    }
    return ReloginTurn::Handled;
}

bool CLoginDeviceMdl::ChangeAddressBeforeLogin(const DeviceInfo &device, const QString &lanKey,
                                               const LanDeviceInfo *lan) {
    CDataCenter *dc = CDataCenter::Existing();
    if (dc == nullptr) return true;

    // A device alone at its address moves only when it is silent there and the LAN search saw it:
    // a device that answers, or whose reachability cannot be checked, keeps its address.
    LanDeviceInfo probe = MakeLanDeviceInfo();
    CopyTextField(probe.IP, FieldText(device.Address).c_str());
    if (dc->CountLanDevicesByAddress(&probe) <= 1) {
        if (lan == nullptr) return true;
        if (PingHost(FieldText(device.Address).c_str(), kDevicePingMs) != PingResult::NoReply) return true;
    }

    ISocketInterFace *session = SessionFor(device.Vendor);
    if (session == nullptr) return false;
    // Without its LAN record (or its MAC) nothing identifies the device to a change without login:
    // it is logged in where it is.
    if (lan == nullptr || lan->MAC[0] == '\0') return true;

    const std::optional<tavro::AddressInterface> pc = tavro::ChooseAddressInterface();
    if (!pc) return true;
    // Only addresses of the device's own network qualify, which must be the PC's.
    uint32_t current = 0;
    if (!tavro::ParseIpv4Text(FieldText(device.Address), &current) ||
        !tavro::IsHostOfNetwork(current, pc->address, pc->mask))
        return true;

    const uint32_t base = pc->address & ~kLastOctetMask;
    const uint32_t own = pc->address & kLastOctetMask;
    std::vector<uint32_t> candidates;
    for (uint32_t j = kFirstCandidate; j <= kLastCandidate; ++j) {
        const uint32_t candidate = base | j;
        if (j == own || candidate == current || !tavro::IsHostOfNetwork(candidate, pc->address, pc->mask)) continue;
        candidates.push_back(candidate);
    }
    uint32_t target = 0;
    if (tavro::ScanForFreeAddress(candidates, kCandidatePingMs, m_reloginStop, &target) !=
        tavro::FreeAddressScan::Found)
        return true;

    ModifyIPInfo request = MakeModifyIPInfo();
    request.LanDevice = *lan;
    CopyTextField(request.LanDevice.IP, tavro::Ipv4Text(target).c_str());
    CopyTextField(request.LanDevice.Mask, tavro::Ipv4Text(pc->mask).c_str());
    CopyTextField(request.LanDevice.Gateway, GatewayOf(pc->address).c_str());
    CopyTextField(request.UserName, device.UserName[0] != '\0' ? FieldText(device.UserName).c_str() : kDefaultUser);
    CopyTextField(request.Password, FieldText(device.Password).c_str());
    CopyTextField(request.LocalMAC, pc->mac.c_str());
    request.Flag = 1;
    // Only a confirmed change moves the stored device: any other answer leaves it where it was.
    if (session->ModifyIPWithoutLogin(&request) == DevErr_Success) dc->UpdateLanDevice(lanKey, &request.LanDevice);
    return true;
}

// ---- the link check ------------------------------------------------------------------------------

void CLoginDeviceMdl::CheckAllDevLinkStatus() {
    CDataCenter *dc = CDataCenter::Existing();
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    if (dc == nullptr || store == nullptr) return;
    for (int32_t id : dc->DeviceIdSnapshot()) {
        if (m_linkCheckStop.load()) return;
        DeviceInfo device;
        if (!store->CopyDeviceInfo(id, &device)) continue;
        if (device.Address[0] != '\0') {
            // Only silence sends a device behind the others; a check that cannot run says nothing.
            if (PingHost(FieldText(device.Address).c_str(), kLinkCheckPingMs) == PingResult::NoReply)
                AddToRetryQueue(id);
            else
                AddToLoginQueue(id);
        } else if (device.CloudID[0] != '\0') {
            AddToLoginQueue(id);
        }
        std::this_thread::sleep_for(kLinkCheckPause);
    }
}

// ---- notification 209: a free address for the host -----------------------------------------------

int32_t CLoginDeviceMdl::HandleFindFreeIP(ModuleMsg *msg) {
    if (!m_freeIpSearch) m_freeIpSearch.reset(new CFreeIpSearch);
    const bus::AddressChangeNotice search = bus::AddressChangeNotice::From(msg->msg);
    m_freeIpSearch->Post(search.deviceId, search.info);
    return 0;
}

CFreeIpSearch::CFreeIpSearch() : m_thread(new CMyThread) {
    tavro::NameThread(m_thread.get(), "freeip");
    m_thread->SetCallBack(&CFreeIpSearch::Proc, this);
}

CFreeIpSearch::~CFreeIpSearch() {
    {
        tavro::MutexLock lock(&m_mutex);
        m_stop.store(true);
    }
    m_wake.SignalAll();
    tavro::JoinThread(m_thread.get(), QStringLiteral("free address search"));
}

void CFreeIpSearch::Post(int32_t deviceId, ModifyIPInfo *request) {
    {
        tavro::MutexLock lock(&m_mutex);
        if (m_stop.load()) return;
        m_jobs.push_back({deviceId, request});
    }
    m_wake.SignalAll();
    // Started with the first search; it then runs until the module stops.
    m_thread->StartThread();
}

void TAVRO_CALL CFreeIpSearch::Proc(void *user) { static_cast<CFreeIpSearch *>(user)->Loop(); }

void CFreeIpSearch::Loop() {
    for (;;) {
        Job job{};
        {
            tavro::MutexLock lock(&m_mutex);
            while (!m_stop.load() && m_jobs.empty()) m_wake.Wait(&m_mutex);
            if (m_stop.load()) return;
            job = m_jobs.front();
            m_jobs.pop_front();
        }
        const std::optional<int32_t> result = Search(job.request, m_stop);
        if (!result) return;
        RaiseDeviceEvent(EVT_DEV_FREE_IP_RESULT, job.deviceId, *result);
    }
}

std::optional<int32_t> CFreeIpSearch::Search(ModifyIPInfo *request, const std::atomic<bool> &stop) {
    if (request == nullptr) return TAVRO_FAILED;
    const std::optional<tavro::AddressInterface> pc = tavro::ChooseAddressInterface();
    if (!pc) return TAVRO_FAILED;

    // Worked on a copy: the host's request changes only when the search gives an answer.
    ModifyIPInfo work;
    std::memcpy(&work, request, sizeof work);
    // The PC's MAC goes into the PC's field; the LAN record's MAC names the device and stays.
    CopyTextField(work.LocalMAC, pc->mac.c_str());
    CopyTextField(work.LanDevice.IP, tavro::Ipv4Text(pc->address).c_str());
    CopyTextField(work.LanDevice.Mask, tavro::Ipv4Text(pc->mask).c_str());
    CopyTextField(work.LanDevice.Gateway, GatewayOf(pc->address).c_str());

    const uint32_t base = pc->address & ~kLastOctetMask;
    const uint32_t own = pc->address & kLastOctetMask;
    std::vector<uint32_t> candidates;
    for (uint32_t k = 1; own + k <= kLastCandidate; ++k) {
        const uint32_t candidate = base | (own + k);
        if (tavro::IsHostOfNetwork(candidate, pc->address, pc->mask)) candidates.push_back(candidate);
    }
    uint32_t found = 0;
    int32_t result = 0;
    switch (tavro::ScanForFreeAddress(candidates, kCandidatePingMs, stop, &found)) {
        case tavro::FreeAddressScan::Stopped: return std::nullopt;
        case tavro::FreeAddressScan::CannotCheck: return TAVRO_FAILED;
        case tavro::FreeAddressScan::Found: result = 1; break;
        case tavro::FreeAddressScan::NoneFree:
            // Every candidate answered: the next address is proposed all the same.
            found = base | std::min(own + 1, kLastOctetMask);
            result = 0;
            break;
    }
    CopyTextField(work.LanDevice.IP, tavro::Ipv4Text(found).c_str());
    std::memcpy(request, &work, sizeof work);
    return result;
}

// ---- notification 210: the address change of a LAN device ----------------------------------------

int32_t CLoginDeviceMdl::HandleModifyIP(ModuleMsg *msg) {
    const bus::AddressChangeNotice change = bus::AddressChangeNotice::From(msg->msg);
    const int32_t deviceId = change.deviceId;
    ModifyIPInfo *request = change.info;
    auto answer = [deviceId](int32_t result) {
        RaiseDeviceEvent(EVT_DEV_MODIFY_IP_RESULT, deviceId, result);
        return result;
    };
    CDataCenter *dc = CDataCenter::Existing();
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    DeviceInfo device;
    if (deviceId == 0 || request == nullptr || dc == nullptr || store == nullptr ||
        !store->CopyDeviceInfo(deviceId, &device))
        return answer(TAVRO_FAILED);
    // The device id only chooses the session; the device changed is the one the request names.
    ISocketInterFace *session = SessionFor(device.Vendor);
    const std::optional<tavro::AddressInterface> pc = tavro::ChooseAddressInterface();
    if (session == nullptr || !pc) return answer(TAVRO_FAILED);

    const QString key = tavro::LanKeyOf(request->LanDevice);
    CopyTextField(request->LocalMAC, pc->mac.c_str());
    request->Flag = 1;
    const int32_t r = session->ModifyIPWithoutLogin(request);
    if (r < DevErr_Success) return answer(r);

    dc->UpdateLanDevice(key, &request->LanDevice);
    const QByteArray keyText = key.toLatin1();
    int32_t movedId = 0;
    if (DeviceInfo *moved = dc->GetDeviceByCloudIDAndMac(keyText.constData())) {
        CDeviceInfoManager::DeviceLock lock(store);
        movedId = moved->Removed == 0 ? moved->ID : 0;
    }
    DeviceInfo edited;
    if (movedId == 0 || !store->CopyDeviceInfo(movedId, &edited)) return answer(0);
    const std::string newAddress = FieldText(request->LanDevice.IP);
    if (SameField(edited.Name, edited.Address)) CopyTextField(edited.Name, newAddress.c_str());
    CopyTextField(edited.Address, newAddress.c_str());
    edited.Port = request->LanDevice.Port;
    if (dc->EditDevice(movedId, &edited) != 0) return answer(TAVRO_FAILED);
    answer(DevErr_Success);
    Relogin(movedId);
    return DevErr_Success;
}

// ---- the reachability checks before a queued login ------------------------------------------------

CReachabilityQueue::CReachabilityQueue(CLoginDeviceMdl *owner) : m_owner(owner) {
    for (int i = 0; i < kWorkers; ++i) {
        m_threads.emplace_back(new CMyThread);
        tavro::NameThread(m_threads.back().get(), "reach-" + std::to_string(i));
        m_threads.back()->SetCallBack(&CReachabilityQueue::Proc, this);
    }
}

CReachabilityQueue::~CReachabilityQueue() { Stop(); }

void CReachabilityQueue::Stop() {
    {
        tavro::MutexLock lock(&m_mutex);
        m_stop = true;
        m_jobs.clear();
        m_latest.clear();
    }
    m_wake.SignalAll();
    for (auto &thread : m_threads) tavro::JoinThread(thread.get(), QStringLiteral("reachability check"));
}

void CReachabilityQueue::Post(int32_t deviceId, const std::string &address, std::function<void(bool reply)> checked) {
    {
        tavro::MutexLock lock(&m_mutex);
        if (m_stop) return;
        Job job;
        job.deviceId = deviceId;
        job.address = address;
        job.serial = ++m_nextSerial;
        job.checked = std::move(checked);
        m_latest[deviceId] = job.serial;
        m_jobs.push_back(std::move(job));
        if (!m_started) {
            // Started with the first check; they then run until the module stops.
            m_started = true;
            for (auto &thread : m_threads) thread->StartThread();
        }
    }
    m_wake.Signal();
}

void CReachabilityQueue::Clear() {
    tavro::MutexLock lock(&m_mutex);
    m_jobs.clear();
    // The checks under way find themselves no longer the latest and queue nothing.
    m_latest.clear();
}

void CReachabilityQueue::Forget(int32_t deviceId) {
    tavro::MutexLock lock(&m_mutex);
    m_latest.erase(deviceId);
}

size_t CReachabilityQueue::Pending() {
    tavro::MutexLock lock(&m_mutex);
    return m_latest.size();
}

void TAVRO_CALL CReachabilityQueue::Proc(void *user) { static_cast<CReachabilityQueue *>(user)->Loop(); }

bool CReachabilityQueue::StillWanted(const Job &job) {
    const auto latest = m_latest.find(job.deviceId);
    if (latest == m_latest.end() || latest->second != job.serial) return false;
    m_latest.erase(latest);
    CDeviceInfoManager *store = CDeviceInfoManager::Existing();
    DeviceInfo device;
    return store != nullptr && store->CopyDeviceInfo(job.deviceId, &device) && FieldText(device.Address) == job.address;
}

void CReachabilityQueue::Loop() {
    for (;;) {
        Job job;
        {
            tavro::MutexLock lock(&m_mutex);
            while (!m_stop && m_jobs.empty()) m_wake.Wait(&m_mutex);
            if (m_stop) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        const bool reply = Ping(job.address.c_str(), kPingTimeoutMs);
        {
            tavro::MutexLock lock(&m_mutex);
            if (m_stop) return;
            // Queued under this lock, so that a Clear cannot come between the test and the queue.
            if (StillWanted(job)) m_owner->PutInQueue(job.deviceId, reply);
        }
        if (job.checked) job.checked(reply);
    }
}
