// The background side of the login module: the relogin worker's turns, the link check, the
// automatic address change of the maker's devices, the free-address search (notification 209) and
// the address change of a LAN device (notification 210). The turns themselves are members of
// CLoginDeviceMdl; this header holds what they share.
//
// Addresses. An address is proposed or taken only when it is in the PC's own network (the first
// interface that is up, is not loopback and has an IPv4 address), does not answer a ping and is
// carried by no LAN search result. When the reachability check cannot run, nothing is changed.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "common/mutex.h"
#include "platform/network_interfaces.h"

class CMyThread;
class CLoginDeviceMdl;

namespace tavro {

// The PC's side of an address change.
struct AddressInterface {
    std::string mac;       // hardware address text, at most 31 characters
    uint32_t address = 0;  // host byte order
    uint32_t mask = 0;     // host byte order
};

// The first interface of the list that is up, is not loopback and has a non-null IPv4 address,
// with its first such address; none when no interface qualifies.
std::optional<AddressInterface> ChooseAddressInterface(const std::vector<NetworkInterfaceInfo> &list);
// The same over ListNetworkInterfaces().
std::optional<AddressInterface> ChooseAddressInterface();

// True when `candidate` is a host address of the network that `address` and `mask` span: same
// network part, and neither the network's own address nor its broadcast address.
bool IsHostOfNetwork(uint32_t candidate, uint32_t address, uint32_t mask);

// The LAN-map key of a device: its CloudID and MAC joined by "_".
QString LanKeyOf(const DeviceInfo &device);
// The LAN-map key of a search result: its CloudSn and MAC joined by "_".
QString LanKeyOf(const LanDeviceInfo &lan);

// Record-plan membership of a device, which the relogin worker asks for the record-plan client.
// The record plan itself is not kept by the library yet, so without a hook no device is in it.
using RecordPlanMembership = std::function<bool(int32_t deviceId)>;
void SetRecordPlanMembershipForTests(RecordPlanMembership membership);
bool IsInRecordPlan(int32_t deviceId);

// Test seam: while held, the relogin worker takes nothing from the queues, so that tests can look
// at them, or drive the turns themselves with CLoginDeviceMdl::ReloginStep.
void SetReloginHeldForTests(bool held);
bool ReloginHeldForTests();

// How a scan for a free address ended.
enum class FreeAddressScan {
    Found,        // the address written out is free
    NoneFree,     // every candidate was in use
    CannotCheck,  // the reachability check could not run: nothing is known
    Stopped,      // the stop flag was set during the scan
};

// Tries the candidates in order: a candidate carried by a LAN search result, or answering a ping
// within `pingTimeoutMs`, is in use. The stop flag is read before each candidate.
FreeAddressScan ScanForFreeAddress(const std::vector<uint32_t> &candidates, int pingTimeoutMs,
                                   const std::atomic<bool> &stop, uint32_t *found);

}  // namespace tavro

// The free-address searches of notification 209, one at a time on a worker of their own. Each
// search writes into the host's ModifyIPInfo and raises (1, 15) when it ends; the host keeps the
// request alive until then. Stopping (the destructor) ends a running scan at its next candidate;
// searches that did not end raise nothing.
class CFreeIpSearch {
public:
    CFreeIpSearch();
    ~CFreeIpSearch();
    CFreeIpSearch(const CFreeIpSearch &) = delete;
    CFreeIpSearch &operator=(const CFreeIpSearch &) = delete;

    // Queues a search for the host's request; `deviceId` is only echoed in the event.
    void Post(int32_t deviceId, ModifyIPInfo *request);

    // One search, on the calling thread: the result of the event (1 a free address was found,
    // 0 none was free, -1 no usable interface, no request, or the check could not run), or no
    // value when the stop flag ended it. The request is written for 1 and 0 only.
    static std::optional<int32_t> Search(ModifyIPInfo *request, const std::atomic<bool> &stop);

private:
    struct Job {
        int32_t deviceId;
        ModifyIPInfo *request;
    };
    static void TAVRO_CALL Proc(void *user);
    void Loop();

    std::unique_ptr<CMyThread> m_thread;
    tavro::Mutex m_mutex;
    tavro::CondVar m_wake;
    std::deque<Job> m_jobs GUARDED_BY(m_mutex);
    std::atomic<bool> m_stop{false};
};

// The reachability checks that decide where a new or moved device waits for its login: the
// priority queue when its address answers within the time-out, the retry queue when it does not.
// They run on a few workers of their own, side by side, so that whoever asks (a host adding a
// device) does not wait for them. Of the checks of one device that overlap, only the latest one
// queues it; a check of a device that has gone by then, whose address changed meanwhile, or that
// was queued otherwise since (Forget), queues nothing. Clear drops every check that has not queued its device yet (a
// user's logout); stopping (the destructor) waits for the checks under way and drops the others.
class CReachabilityQueue {
public:
    static constexpr int kPingTimeoutMs = 100;
    static constexpr int kWorkers = 8;

    explicit CReachabilityQueue(CLoginDeviceMdl *owner);
    ~CReachabilityQueue();
    // Ends the checks: nothing queued is checked and the workers have ended when it returns; a
    // later Post does nothing. The object stays usable for the other threads until it is deleted.
    void Stop();
    CReachabilityQueue(const CReachabilityQueue &) = delete;
    CReachabilityQueue &operator=(const CReachabilityQueue &) = delete;

    // Checks the address and then queues the device. `checked`, when given, is told the answer on
    // the worker after the device was queued.
    void Post(int32_t deviceId, const std::string &address, std::function<void(bool reply)> checked);
    void Clear();
    // The device was queued otherwise: its checks under way queue nothing.
    void Forget(int32_t deviceId);
    // Checks posted that have not queued their device yet.
    size_t Pending();

private:
    struct Job {
        int32_t deviceId = 0;
        std::string address;
        uint64_t serial = 0;
        std::function<void(bool)> checked;
    };
    static void TAVRO_CALL Proc(void *user);
    void Loop();
    // Whether the check may queue its device: it is the device's latest, and the device is still
    // stored at the address that was checked.
    bool StillWanted(const Job &job) REQUIRES(m_mutex);

    CLoginDeviceMdl *m_owner;
    std::vector<std::unique_ptr<CMyThread>> m_threads;
    // Held while a check that is still wanted queues its device (the device store's and the login
    // module's queue locks are taken inside it).
    tavro::Mutex m_mutex;
    tavro::CondVar m_wake;
    std::deque<Job> m_jobs GUARDED_BY(m_mutex);
    // The serial of each device's latest check, until that check queued it or was dropped.
    std::map<int32_t, uint64_t> m_latest GUARDED_BY(m_mutex);
    uint64_t m_nextSerial GUARDED_BY(m_mutex) = 0;
    bool m_stop GUARDED_BY(m_mutex) = false;
    bool m_started GUARDED_BY(m_mutex) = false;
};
