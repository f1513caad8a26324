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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "platform/network_interfaces.h"

class CMyThread;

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
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::atomic<bool> m_stop{false};
};
