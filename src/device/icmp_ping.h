// The reachability check: does a host answer one ICMP echo request within a given time? The link
// check, the relogin worker and the data centre's device rules ask it before logging devices in or
// choosing free addresses. Each check writes a console transcript in the manner of a ping tool to
// standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/icmp_socket.h"

// Echo request: 8-byte ICMP header and 32 data bytes of 'E'.
constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kEchoDataSize = 32;
constexpr size_t kEchoRequestSize = kIcmpHeaderSize + kEchoDataSize;
constexpr size_t kIcmpReceiveSize = 1024;

// The Internet checksum (RFC 1071) of `length` bytes, as it is stored in memory: 16-bit words are
// summed in memory order, a final odd byte as if padded with a zero byte, the carries folded and
// the sum complemented. A buffer that holds its own checksum sums to 0.
uint16_t IcmpChecksum(const void *data, size_t length);

// Builds an echo request (type 8, code 0) with identifier and sequence in network byte order and
// the checksum filled in.
void BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint8_t (&out)[kEchoRequestSize]);

// What a check waits for, and what it learnt from the accepted packet. Addresses are IPv4 in
// network byte order.
struct IcmpReplyState {
    uint16_t identifier = 0;    // the echo identifier sent (checked on raw sockets only)
    uint16_t sequence = 0;      // the sequence number sent
    uint32_t target = 0;        // the pinged address
    uint32_t ticks = 0;         // tavro::TickCountMs() at sending; the round trip in ms on acceptance
    uint32_t replyAddress = 0;  // source of the accepted packet
};

// Decides whether a received packet answers the check in `state`; on acceptance stores the
// replying address and the round trip. Accepted are an echo reply (type 0) from the target, and a
// time-exceeded answer (type 11) whose embedded echo request went to the target, both carrying the
// sequence (and, on raw sockets, the identifier) sent. A raw socket's packet starts with its IP
// header; a datagram socket's data has none, its source comes from the receive call (`source`) and
// its identifier is the kernel's. Truncated packets are rejected.
bool DecodeIcmpReply(const uint8_t *packet, size_t length, tavro::IcmpSocketKind kind, uint32_t source,
                     IcmpReplyState *state);

// Outcome of one check, for callers that must tell a silent host from a check that could not run.
enum class PingResult {
    Reply,        // an accepted reply arrived in time
    NoReply,      // no reply in time, the host could not be found, or it was unreachable
    CannotCheck,  // no ICMP socket, or a socket error: nothing is known about the host
};

// Sends one echo request to the host (a dotted IPv4 address or a name, first IPv4 address; names
// under the reserved "invalid" domain are never looked up, as RFC 6761 asks) and
// waits up to `timeoutMs` from the send for an accepted reply; foreign ICMP traffic does not
// extend the wait. A time-out of 0 or less does not wait; time-outs of a second and more follow
// the clock seam (tavro::Clock::ScaledMs). Thread-safe; each check has its own socket and sequence
// number. On a datagram socket the kernel keeps ICMP error answers (time exceeded) from the data,
// so there only an echo reply counts.
PingResult PingHost(const char *host, int timeoutMs);

// True when an accepted reply arrived (PingHost gave PingResult::Reply).
bool Ping(const char *host, int timeoutMs);

namespace tavro {

// Test seam. The function is asked, with the resolved dotted address, before anything is sent:
//   true        the host answers: the check succeeds at once, nothing is sent;
//   false       the host is silent: the check waits its whole time-out on an ICMP socket (which
//               still sees foreign traffic when it is raw) without sending, then fails;
//   no value    a loopback address (127.0.0.0/8) is pinged for real; any other address is
//               answered as silent.
// Installing the seam switches the process for good into loopback-only mode: from then on no
// packet is ever sent to an address outside 127.0.0.0/8, and names are not looked up over the
// network (only numeric addresses and "localhost" names resolve); installing a null function later
// removes the marks but not that mode. RestrictPingToLoopbackForTests enters the mode alone. Every
// test program enters it before any check can run, from a global test environment, so that no
// test, whatever addresses it hands to the library, can reach the outside.
using PingOverride = std::function<std::optional<bool>(const std::string &address)>;
void SetPingOverrideForTests(PingOverride answer);
void RestrictPingToLoopbackForTests();

// Test seam with all three outcomes, asked before the one above and entering the same mode:
//   Reply        as `true` above;
//   NoReply      as `false` above (the whole time-out passes, nothing is sent);
//   CannotCheck  the check gives PingResult::CannotCheck at once, as without an ICMP socket;
//   no value     the seam above (or the default) decides.
// A null function removes it.
using PingOutcomeOverride = std::function<std::optional<PingResult>(const std::string &address)>;
void SetPingOutcomeOverrideForTests(PingOutcomeOverride answer);

// One check as the caller asked for it: the dotted address (the text given when it did not
// resolve) and the time-out before scaling.
struct PingCheck {
    std::string address;
    int timeoutMs = 0;
};
// In loopback-only mode every check is written to a log, in order, so that tests can see which
// addresses the library asked about and how long it meant to wait. The log keeps the latest
// kPingLogLimit checks.
constexpr size_t kPingLogLimit = 4096;
std::vector<PingCheck> PingLogForTests();
void ClearPingLogForTests();

// True for an IPv4 address (network byte order) in 127.0.0.0/8.
bool IsLoopbackAddress(uint32_t address);

}  // namespace tavro
